/*
 * Writes small JSON values and compares the file's whole text, which pins the key order, the
 * missing blanks and the replacement of earlier content.
 */
#include <gtest/gtest.h>

#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_test_fixture.hpp"

namespace kvt_py::io_util {
namespace {

namespace fs = std::filesystem;

TEST_F(IoUtilTest, WriteJsonIntoWritesOneCompactText) {
    write_json_into(PlainData{{"b", {1, "ü"}}, {"a", nullptr}}, path("out.json"));
    EXPECT_EQ(read_file(path("out.json")), "{\"b\":[1,\"ü\"],\"a\":null}");
    write_json_into(nlohmann::json{{"x", 1}}, path("out.json"));
    EXPECT_EQ(read_file(path("out.json")), "{\"x\":1}");
}

}  // namespace
}  // namespace kvt_py::io_util
