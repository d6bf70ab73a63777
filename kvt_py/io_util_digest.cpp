// io_util's digests of files, over OpenSSL's EVP digests.
#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

#include "kvt_py/io_util.hpp"
#include "kvt_py/io_util_open_file.hpp"

namespace kvt_py::io_util {

namespace fs = std::filesystem;

namespace {

// A hash state over one of OpenSSL's EVP digests.
class EvpHashState : public HashState {
  public:
    // When this throws, ctx_ is already built, so its deleter frees the context.
    explicit EvpHashState(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) {
            throw std::runtime_error("cannot start digest");
        }
    }
    void update(std::string_view bytes) override {
        if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
            throw std::runtime_error("digest update failed");
    }
    std::string hexdigest() override {
        // Finishes a copy, so that the state can take more updates afterwards.
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
        unsigned int size = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
            EVP_DigestFinal_ex(copy.get(), digest.data(), &size) != 1) {
            throw std::runtime_error("digest failed");
        }
        static const char hex[] = "0123456789abcdef";
        std::string text;
        // Two digits per byte, high half first: 0xd4 gives "d4". Just the first `size` bytes of
        // the array were filled.
        for (unsigned int i = 0; i < size; ++i) {
            text += hex[digest[i] >> 4];
            text += hex[digest[i] & 0xf];
        }
        return text;
    }

  private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

// Looks the name up once, so an unknown digest fails here and not when a state is made. The
// factory keeps just the pointer and makes a new state at each call.
HashFactory evp_hash(std::string name) {
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    if (!md) throw std::invalid_argument("unknown digest: " + name);
    return [md] { return std::make_unique<EvpHashState>(md); };
}

HashFactory md5() { return evp_hash("md5"); }

// Reads the file in pieces, so memory use does not grow with its size.
std::string hash_of_file(const fs::path& file, const HashFactory& hash_function) {
    std::unique_ptr<HashState> state = hash_function();
    detail::File input(file, O_RDONLY | O_CLOEXEC);
    for (;;) {
        std::string piece = input.read_some(4096);
        // An empty piece is the end of the file; an empty file thus gets no update and yields the
        // digest of no bytes.
        if (piece.empty()) break;
        state->update(piece);
    }
    // Closing here lets a failed close be reported, which the destructor would swallow.
    input.close();
    return state->hexdigest();
}

}  // namespace kvt_py::io_util
