#include "engine/exact_io.h"
#include "vrx/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/buffer.h"
#include "core/fatal.h"
#include "test_support.h"
#include "words/words.h"

namespace {

namespace fs = std::filesystem;
using test::Bytes;

// ---- wildcard_match ----

struct WildcardCase {
    const char* pattern;
    const char* name;
    bool match;
};

TEST(WildcardMatch, FollowsTheMatchTable) {
    const WildcardCase cases[] = {
        {"*.fx", "shader\\a.fx", true},
        {"*.fx", "a.FX", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"", "a", false},
        {"", "", true},
        {"a*", "a", true},
        {"a*b", "a", false},
        {"*ab", "xab", true},
        // A failed partial match uses up its characters: the second 'a' is
        // not tried again as the start of "ab".
        {"*ab", "aab", false},
        {"*x.fx", "xx.fx", false},
        {"*bd", "abcbd", true},
        {"anrs\\1*", "ANRS\\10359.ANI", true},
        // '/' in a pattern finds the stored names' '\\' on every system.
        {"anrs/1*", "ANRS\\10359.ANI", true},
        {"*/b/*.fx", "a\\b\\c.fx", true},
        {"a/b", "a\\c", false},
        // Only A-Z fold; the bytes of other letters must be equal.
        {"\xC3\x89", "\xC3\xA9", false},
        // '?' stands for one byte, not one UTF-8 character.
        {"?", "\xC3\xA9", false},
        {"??", "\xC3\xA9", true},
    };
    for (const WildcardCase& c : cases) {
        EXPECT_EQ(vrx::wildcard_match(c.name, c.pattern), c.match)
            << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
    }
}

// ---- confirm_overwrite ----

constexpr const char* kPrompt =
    "- the file \"%s\" already exists\n  do you want to overwrite it (y/N/all)? ";

std::string prompt_for(const std::string& path) {
    char text[1024];
    std::snprintf(text, sizeof text, kPrompt, path.c_str());
    return text;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Standard input and output of the question, as temporary files.
class ConsoleFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        in_.reset(test::temp_file());
        out_.reset(test::temp_file());
        ASSERT_TRUE(in_ && out_);
        existing_ = tmp_.str("old.dat");
        std::ofstream(existing_) << "old";
    }

    void type(const std::string& keys) {
        std::fputs(keys.c_str(), in_.get());
        std::rewind(in_.get());
    }
    vrx::Console console() const { return {{out_.get()}, in_.get()}; }
    std::string printed() {
        std::fflush(out_.get());
        std::rewind(out_.get());
        std::string text;
        for (int c; (c = std::fgetc(out_.get())) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }
    bool ask(const std::string& path) { return vrx::confirm_overwrite(console(), answers_, path); }

    test::TempDir tmp_;
    FilePtr in_, out_;
    std::string existing_;
    vrx::OverwriteAnswers answers_;
};

TEST_F(ConsoleFixture, FirstCharacterOfTheAnswerDecides) {
    struct Answer {
        const char* keys;
        bool proceeds;
        bool sets_all;
    };
    const Answer answers[] = {
        {"y\n", true, false},   {"Y\n", true, false}, {"Yes please\n", true, false},
        {"n\n", false, false},  {"\n", false, false}, {"x\n", false, false},
        {"ALL\n", true, true},  {"a\n", true, true},  {"", false, false},  // end of input
        {" y\n", false, false}, {"y", true, false},  // a last line without its break
    };
    for (const Answer& a : answers) {
        SetUp();
        answers_ = {};
        type(a.keys);
        EXPECT_EQ(ask(existing_), a.proceeds) << '"' << a.keys << '"';
        EXPECT_EQ(answers_.all, a.sets_all) << '"' << a.keys << '"';
        // Read from a file, the answer is shown behind the question with one
        // line break, as a terminal shows it typed.
        std::string shown = a.keys;
        if (!shown.empty() && shown.back() == '\n') shown.pop_back();
        EXPECT_EQ(printed(), prompt_for(existing_) + shown + "\n") << '"' << a.keys << '"';
    }
}

TEST_F(ConsoleFixture, AllSilencesEveryLaterQuestion) {
    type("all\nn\n");
    EXPECT_TRUE(ask(existing_));
    EXPECT_TRUE(answers_.all);
    EXPECT_TRUE(ask(existing_));
    EXPECT_TRUE(ask(existing_));
    EXPECT_EQ(printed(), prompt_for(existing_) + "all\n");
    // The "n" line was never read.
    EXPECT_EQ(std::fgetc(in_.get()), 'n');
}

TEST_F(ConsoleFixture, RestOfALongLineAnswersTheNextQuestion) {
    // 20 characters: "n" and 14 more are this answer; "yzzzz" and the line
    // break are the next one.
    // Built with append: GCC 12 warns falsely (-Wrestrict) on the "+" form at -O2.
    std::string line = "n";
    line.append(14, 'x').append("yzzzz");
    ASSERT_EQ(line.size(), 20u);
    type(line + "\n");
    EXPECT_FALSE(ask(existing_));
    EXPECT_TRUE(ask(existing_));
    EXPECT_FALSE(ask(existing_));  // input used up
    EXPECT_EQ(printed(), prompt_for(existing_) + line.substr(0, 15) + "\n" + prompt_for(existing_) +
                             "yzzzz\n" + prompt_for(existing_) + "\n");
}

TEST_F(ConsoleFixture, OptionsAnswerWithoutReadingInput) {
    // -o answers "all" at the first question, which silences the rest; -n
    // answers "N" to each. Standard input is never read.
    type("y\ny\n");
    answers_.by = vrx::Overwrite::all;
    EXPECT_TRUE(ask(existing_));
    EXPECT_TRUE(ask(existing_));
    EXPECT_EQ(printed(), prompt_for(existing_) + "all\n");
    SetUp();
    type("y\ny\n");
    answers_ = {vrx::Overwrite::never, false};
    EXPECT_FALSE(ask(existing_));
    EXPECT_FALSE(ask(existing_));
    EXPECT_EQ(printed(), prompt_for(existing_) + "N\n" + prompt_for(existing_) + "N\n");
    EXPECT_EQ(std::ftell(in_.get()), 0);
}

TEST_F(ConsoleFixture, NothingIsAskedWithoutAnExistingFile) {
    type("n\n");
    const std::string absent = tmp_.str("absent.dat");
    EXPECT_TRUE(ask(absent));
    // A folder is not replaced: the creation fails, without a question.
    const std::string folder = tmp_.str("folder.dat");
    std::filesystem::create_directory(folder);
    EXPECT_TRUE(ask(folder));
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(std::ftell(in_.get()), 0);
}

TEST_F(ConsoleFixture, WhatCantBeOpenedIsAskedAboutAll) {
    // A dangling link and a file without rights: no open succeeds, and both
    // are replaced all the same.
    const std::string dangling = tmp_.str("dangling.dat");
    std::error_code error;
    std::filesystem::create_symlink(tmp_.str("absent"), dangling, error);
    if (error) GTEST_SKIP() << "no symbolic links here";
    const std::string locked = tmp_.str("locked.dat");
    std::ofstream(locked) << "old";
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    type("n\nn\n");
    EXPECT_FALSE(ask(dangling));
    EXPECT_FALSE(ask(locked));
    EXPECT_EQ(printed(), prompt_for(dangling) + "n\n" + prompt_for(locked) + "n\n");
}

// ---- exact reads and writes ----

TEST(ReadExact, ReportsTheBytesMissing) {
    test::MemorySource source{Bytes(10, 7)};
    uint8_t buffer[24];
    const auto error = test::error_of([&] { engine::read_exact(source, buffer, 24); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::input_incomplete);
    EXPECT_EQ(error->first, 14u);
}

TEST(ReadExact, ReadsWhatIsThere) {
    test::MemorySource source{{1, 2, 3, 4, 5}};
    uint8_t buffer[5] = {};
    EXPECT_EQ(engine::read_exact(source, buffer, 5), 5u);
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(engine::read_exact(source, buffer, 0), 0u);
}

TEST(WriteExact, ReportsTheBytesNotWritten) {
    test::RecordingSink sink;
    sink.limit = 4;
    const Bytes data(10, 1);
    const auto error = test::error_of([&] { engine::write_exact(sink, data.data(), data.size()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::output_short);
    EXPECT_EQ(error->first, 6u);
}

TEST(WriteExact, AFileThatFailsIsNamedWithTheSystemReason) {
    // The null device that is always full: every write reaching it fails.
    // Windows has none (wine would show the host's, with its own reason).
    if (platform::kWindows) GTEST_SKIP() << "no /dev/full on Windows";
    auto full = platform::File::open("/dev/full", platform::File::Mode::read_write);
    if (!full) GTEST_SKIP() << "no /dev/full here";
    const Bytes data(1 << 20, 1);  // more than any stream buffer takes in
    const auto error =
        test::error_of([&] { engine::write_exact(*full, data.data(), data.size()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::write_failed);
    EXPECT_EQ(error->path, "/dev/full");
    EXPECT_EQ(error->reason, std::strerror(ENOSPC));
}

// ---- grow_buffer ----

TEST(GrowBuffer, GrowsGeometricallyAndNeverShrinks) {
    core::Buffer buffer;
    core::grow_buffer(buffer, 100);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), 100);

    const uint8_t* first_block = buffer.data();
    core::grow_buffer(buffer, 50);
    EXPECT_EQ(buffer.capacity(), 100);
    EXPECT_EQ(buffer.data(), first_block);

    // A little more than the capacity: half as much again.
    core::grow_buffer(buffer, 101);
    EXPECT_EQ(buffer.capacity(), 150);
    // Far more: the size asked.
    core::grow_buffer(buffer, 1000);
    EXPECT_EQ(buffer.capacity(), 1000);
}

TEST(GrowBuffer, SizeZeroDoesNothing) {
    core::Buffer buffer;
    core::grow_buffer(buffer, 0);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), 0);
}

TEST(GrowBuffer, RefusesSizesFromTwoToThe31On) {
    core::Buffer buffer;
    const auto error = test::error_of([&] { core::grow_buffer(buffer, size_t{1} << 31); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::out_of_memory);
    EXPECT_EQ(buffer.capacity(), 0);
}

}  // namespace

// ---- the one way a run stops ----

TEST(RunGuarded, EveryStopBecomesItsTextAndStatusOne) {
    struct Case {
        std::function<int()> body;
        std::string out, err;
        int status;
    };
    const Case cases[] = {
        {[] { return 0; }, "", "", 0},
        {[]() -> int { core::fail("\nError: on out\n"); }, "\nError: on out\n", "", 1},
        {[]() -> int { core::fail("on err\n", core::Fatal::Stream::err); }, "", "on err\n", 1},
        {[]() -> int { throw std::bad_alloc(); }, "", "no memory\n", 1},
        {[]() -> int {
             core::raise({.kind = core::ErrorKind::system, .path = "a.zdx", .reason = "gone"});
         },
         "", "\nError: a.zdx: gone\n", 1},
        {[]() -> int { throw std::runtime_error("odd"); }, "", "\nError: odd\n", 1},
    };
    for (const Case& c : cases) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(test::temp_file(), &std::fclose);
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(test::temp_file(), &std::fclose);
        EXPECT_EQ(core::run_guarded(c.body, core::Output{out.get(), err.get()}, "no memory\n",
                                    words::word),
                  c.status);
        EXPECT_EQ(test::text_of(out.get()), c.out);
        EXPECT_EQ(test::text_of(err.get()), c.err);
    }
}
