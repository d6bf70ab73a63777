/*
 * Checks the file digests against known hex strings and through a hash that notes how the bytes
 * reach it. The recording hash also passes each piece to a real MD5 state. One run thus gives the
 * piece sizes and a digest to compare with hashing the content at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_test_fixture.hpp"

namespace kvt_py::io_util {
namespace {

namespace fs = std::filesystem;

// Records the size of every update, to show how a file is fed to the hash.
class RecordingHash : public HashState {
  public:
    // The first call makes the factory, the second a state.
    explicit RecordingHash(std::vector<std::size_t>& sizes) : sizes_(sizes), inner_(md5()()) {}
    void update(std::string_view bytes) override {
        sizes_.push_back(bytes.size());
        inner_->update(bytes);
    }
    std::string hexdigest() override { return inner_->hexdigest(); }

  private:
    std::vector<std::size_t>& sizes_;
    std::unique_ptr<HashState> inner_;
};

TEST_F(IoUtilTest, HashOfFileFeedsPiecesOfAtMost4096Bytes) {
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
        {0, {}}, {4095, {4095}}, {4096, {4096}}, {4097, {4096, 1}}, {3 * 4096 + 10, {4096, 4096, 4096, 10}}};
    for (const auto& [size, pieces] : cases) {
        std::string content(size, '\0');
        // The pattern repeats every 251 bytes, which does not divide 4096, so the full pieces
        // differ from each other and a swap would change the digest.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 % 251);
        const fs::path file = file_with("data", content);
        // Outlives the state that refers to it, which is gone when hash_of_file returns.
        std::vector<std::size_t> sizes;
        const std::string digest =
            hash_of_file(file, [&sizes] { return std::make_unique<RecordingHash>(sizes); });
        EXPECT_EQ(sizes, pieces) << size;
        auto whole = md5()();
        whole->update(content);
        EXPECT_EQ(digest, whole->hexdigest()) << size;
        EXPECT_EQ(hash_of_file(file), digest) << size;
    }
}

TEST_F(IoUtilTest, HashOfFileGivesLowerCaseHex) {
    EXPECT_EQ(hash_of_file(file_with("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hash_of_file(file_with("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    // Reuses the file the line before wrote.
    EXPECT_EQ(hash_of_file(path("abc"), evp_hash("sha256")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(evp_hash("no-such-digest"), std::invalid_argument);
    EXPECT_THROW(hash_of_file(path("missing")), fs::filesystem_error);
}

}  // namespace
}  // namespace kvt_py::io_util
