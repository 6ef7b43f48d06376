/*
 * Checks hex decoding and whitespace stripping on literal inputs: digits of either case become
 * bytes, while a bad character or an odd digit count empties the whole result.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Raw2Byte, DecodesDigitPairsHighDigitFirst) {
    const std::pair<std::string, Bytes> cases[] = {
        {"E5 A2 47 68", {0xE5, 0xA2, 0x47, 0x68}},
        {"c8 7c 7B 45", {0xC8, 0x7C, 0x7B, 0x45}},
        // Spaces and line feeds may fall anywhere, inside a pair too.
        {"  E5A\n247 6\n\n8 ", {0xE5, 0xA2, 0x47, 0x68}},
        {"00 0f F0 ff", {0x00, 0x0F, 0xF0, 0xFF}},
        {"", {}},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(common::Raw2Byte(text), bytes) << text;
}

TEST(Raw2Byte, TheImportersFileTimesAreThreeFiletimes) {
    const Bytes one = {0x1F, 0x7C, 0x64, 0x28, 0x61, 0x2A, 0xD6, 0x01};
    Bytes three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
    EXPECT_EQ(common::Raw2Byte("1F 7C 64 28 61 2A D6 01 1F 7C 64 28 61 2A D6 01 1F 7C 64 28 61 2A "
                               "D6 01"),
              three);
}

TEST(Raw2Byte, InvalidTextGivesNoBytesAtAll) {
    // Tab and carriage return are refused, unlike space and line feed. The last literal is split
    // because a hex escape takes in every hex digit after it, so the A would join \xFF.
    for (const std::string text :
         {"E5A", "E5 A2 4", "E5\tA2", "E5\r\nA2", "G0", "0x12", "E5 A2 47 6Z", "\xC3\xA9\xC3\xA9",
          "E5\xFF"
          "A"}) {
        // Empty text gives an empty result too, so emptiness alone does not tell failure from no
        // input.
        EXPECT_TRUE(common::Raw2Byte(text).empty()) << text;
    }
}

TEST(SpaceStringsBuilder, DropsOnlySpacesAndLineFeeds) {
    EXPECT_EQ(common::SpaceStringsBuilder(" a b\nc\t\r\n d "), "abc\t\rd");
    EXPECT_EQ(common::SpaceStringsBuilder("\xC3\xA9 \xC3\xA9"), "\xC3\xA9\xC3\xA9");
    // An invalid byte comes out as U+FFFD.
    EXPECT_EQ(common::SpaceStringsBuilder("a\xFF b"),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
