/*
 * Checks that a temporary file is private to its owner and that file and directory vanish at the
 * end of their scope.
 */
#include "kvt_cert/temporary_files.hpp"

#include <gtest/gtest.h>

#include "kvt_cert/test_support.hpp"

namespace kvt_cert {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(TemporaryFiles, AreRemovedWithTheirObjects) {
    fs::path file, dir;
    {
        TemporaryFile f;
        f.write("secret");
        file = f.path();
        EXPECT_EQ(fs::status(file).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
        TemporaryDirectory d;
        dir = d.path();
        // A nested file makes the directory non-empty, so its removal must be recursive.
        write_file(dir / "sub/inner", "x");
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace kvt_cert
