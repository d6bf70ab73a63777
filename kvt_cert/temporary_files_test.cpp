#include "kvt_cert/temporary_files.hpp"

#include <gtest/gtest.h>

#include "kvt_cert/test_support.hpp"

namespace kvt_cert {
namespace {

namespace fs = std::filesystem;
using testing::permissions;
using testing::write_file;

TEST(TemporaryFiles, AreRemovedWithTheirObjects) {
    fs::path file, dir;
    {
        TemporaryFile f;
        f.write("secret");
        file = f.path();
        EXPECT_EQ(permissions(file), 0600u);
        // Its own folder, which nobody else can enter: root acts on the file by name.
        EXPECT_EQ(permissions(file.parent_path()), 0700u);
        TemporaryDirectory d;
        dir = d.path();
        EXPECT_EQ(permissions(dir), 0700u);
        write_file(dir / "sub/inner", "x");
    }
    EXPECT_FALSE(fs::exists(file.parent_path()));
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace kvt_cert
