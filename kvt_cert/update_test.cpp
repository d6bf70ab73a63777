/*
 * Checks that plain names pass into the archive URL unchanged, while characters with a meaning in
 * URLs are escaped.
 */
#include "kvt_cert/update.hpp"

#include <gtest/gtest.h>

#include "kvt_cert/kvt_cert.hpp"

namespace kvt_cert {
namespace {

TEST(UpdateArchiveUrl, NameIsPercentEncoded) {
    EXPECT_EQ(update_archive_url("devel-1"), CERT_UPDATES_AND_TEMPLATES + "devel-1.update.tar.gz");
    EXPECT_EQ(update_archive_url("a#b c?/"), CERT_UPDATES_AND_TEMPLATES + "a%23b%20c%3F%2F.update.tar.gz");
}

}  // namespace
}  // namespace kvt_cert
