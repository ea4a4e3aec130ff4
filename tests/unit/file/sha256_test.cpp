/*
 * Checks Sha256Hex against fixed lowercase hex digests for plain, empty, NUL-containing and
 * credential-shaped inputs.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.hpp"

namespace vorlan::base {
namespace {

using namespace std::string_literals;

TEST(Sha256Hex, MatchesKnownDigests) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string_view want;
    };
    // The s suffix on the NUL case builds a three-byte std::string; a plain literal would stop at
    // the NUL and hash only "a".
    const std::vector<Case> cases = {
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"embedded NUL", "a\0b"s,
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
        {"credential", "0f7c3a52-8d7e-4c2b-9f43-1b2d6e5a7c10:s3cr3t",
         "422a23c17d66bc5d3087de162018aed8d2eab374ed0576535eca8d94a2fd246c"},
    };
    for (const auto& c : cases) {
        // Names the case in any failure message, since the two digests alone do not show which
        // input failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sha256Hex(c.input), c.want);
    }
}

} // namespace
} // namespace vorlan::base
