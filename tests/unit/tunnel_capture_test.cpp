#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tunnel/process/capture.h"
#include "tunnel/process/child.h"
#include "tunnel/process/line_splitter.h"

namespace tui::tunnel {
namespace {

using Lines = std::vector<std::string>;

// Feeds the chunks in order and returns the lines given out.
Lines split(std::size_t max, LineSplitter::Overflow mode, const std::vector<std::string>& chunks,
            bool* stopped = nullptr) {
    LineSplitter s(max, mode);
    Lines out;
    auto add = [&](std::string_view l) { out.emplace_back(l); };
    bool ok = true;
    for (const auto& c : chunks) ok = s.feed(c, add) && ok;
    s.finish(add);
    if (stopped) *stopped = !ok;
    return out;
}

TEST(LineSplitter, Chunks) {
    struct Case {
        std::vector<std::string> chunks;
        Lines want;
    };
    const Case cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb\r\n"}, {"a", "b"}},
        {{"a\r", "\nb"}, {"a", "b"}},  // CR and LF in different chunks; last line without LF
        {{"a\r\r\n"}, {"a\r"}},        // only one CR goes
        {{"a\rb\n"}, {"a\rb"}},
        {{"\n\n"}, {"", ""}},  // empty lines count
        {{"\r\n"}, {""}},
        {{"x", "y", "z"}, {"xyz"}},
        {{"last\r"}, {"last\r"}},  // no LF: the text after the last LF as it is
        {{""}, {}},
        {{"a\n", ""}, {"a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(1024, LineSplitter::Overflow::cut, c.chunks), c.want) << c.chunks[0];
}

TEST(LineSplitter, LongLinesAreCutAndReadingGoesOn) {
    const std::size_t max = maxOutputLine;
    const std::string fits(max - 1, 'a');  // with its LF: exactly the limit
    auto lines = split(max, LineSplitter::Overflow::cut, {fits + "\n", "next\n"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], fits);
    EXPECT_EQ(lines[1], "next");

    // One byte more: cut to the limit, the rest of it skipped, fed in pieces.
    lines = split(max, LineSplitter::Overflow::cut,
                  {std::string(max, 'b'), std::string(5 * max, 'c'), "c\r\nafter\n"});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(max - 1, 'b'));
    EXPECT_EQ(lines[1], "after");

    // A too-long last line without LF is still given out, cut.
    lines = split(max, LineSplitter::Overflow::cut, {std::string(max + 10, 'd')});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), max - 1);
}

TEST(LineSplitter, StopModeEndsAtTooLongLine) {
    bool stopped = false;
    auto lines =
        split(8, LineSplitter::Overflow::stop, {"1234567\n", "12345678\nmore\n"}, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(lines, Lines{"1234567"});

    lines = split(8, LineSplitter::Overflow::stop, {"123456\r\n", "x"}, &stopped);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(lines, (Lines{"123456", "x"}));
}

// capture() over real pipes: lines of both streams, the last line without
// LF, and the end once the "child" (an eventfd here) has ended even though
// the write ends stay open.
TEST(Capture, ReadsBothStreamsAndEndsWhenChildEnds) {
    auto out = makePipe();
    auto err = makePipe();
    ASSERT_TRUE(out && err);
    UniqueFd exited(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(exited);

    Lines got;
    std::vector<OutputStream> from;
    std::thread reader([&] {
        capture(std::move(out->read), std::move(err->read), exited.get(),
                [&](std::string_view l, OutputStream s) {
                    got.emplace_back(l);
                    from.push_back(s);
                });
    });
    auto write = [](const UniqueFd& fd, std::string_view s) {
        ASSERT_EQ(::write(fd.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
    };
    write(out->write, "one\r\n");
    write(out->write, "partial");
    write(err->write, std::string(3 * maxOutputLine, 'x'));  // more than a pipe holds
    write(err->write, "\nerr\n");
    // The child ends; the write ends stay open as a grandchild would keep them.
    std::uint64_t one = 1;
    ASSERT_EQ(::write(exited.get(), &one, sizeof one), 8);
    reader.join();

    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "one");
    EXPECT_EQ(got[1], std::string(maxOutputLine - 1, 'x'));
    EXPECT_EQ(got[2], "err");
    EXPECT_EQ(got[3], "partial");
    EXPECT_EQ(from, (std::vector<OutputStream>{OutputStream::out, OutputStream::err,
                                               OutputStream::err, OutputStream::out}));
}

TEST(Capture, EndsAtEndOfInput) {
    auto out = makePipe();
    auto err = makePipe();
    ASSERT_TRUE(out && err);
    ASSERT_EQ(::write(out->write.get(), "a\nb", 3), 3);
    out->write.reset();
    err->write.reset();
    Lines got;
    capture(std::move(out->read), std::move(err->read), -1,
            [&](std::string_view l, OutputStream) { got.emplace_back(l); });
    EXPECT_EQ(got, (Lines{"a", "b"}));
}

}  // namespace
}  // namespace tui::tunnel
