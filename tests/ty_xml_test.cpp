// The XML description of a TY recording: the generated text, the -x description edited in
// place (only the elements it has), the framing markers, the fallbacks with their reasons,
// and searches that stay inside a text without a terminator.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container/ty.h"
#include "util/mem.h"

namespace {

// Both markers are this run of 512 characters, and one character fewer is not taken as a marker,
// as the 511 case below shows.
const std::string MARK(512, '#');

struct Result {
    std::string written;
    std::string messages;
};

// Runs the XML pass on an empty file, with the user's text in a block of exactly its size so
// that any read past its end is caught by the address sanitizer.
Result run(const std::string& user, int64_t file_size, int duration) {
    // mkstemp fills in the X characters in place, so the name has to be a writable array, and
    // unlink later needs the filled-in name.
    char name[] = "/tmp/ty_xml_testXXXXXX";
    const int fd = mkstemp(name);
    // Empty user text leaves the block null with size 0, which is how a run without a description
    // is passed on.
    uint8_t* block = nullptr;
    if (!user.empty()) {
        block = static_cast<uint8_t*>(av_malloc(user.size()));
        std::memcpy(block, user.data(), user.size());
    }
    // The capture spans this one call, so messages holds only what the XML pass printed.
    testing::internal::CaptureStderr();
    xml_addchange(fd, block, static_cast<int>(user.size()), file_size, duration, nullptr);
    Result r;
    r.messages = testing::internal::GetCapturedStderr();
    av_free(block);
    // The descriptor still stands behind the text just written; without the rewind the first read
    // would return 0 and written would stay empty.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
        r.written.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(name);
    return r;
}

// The opening marker is followed by a newline, while the closing one comes right after the last
// line and ends the file without a newline.
std::string generated(const std::string& elements) {
    return MARK + "\n<?xml version=\"1.1\" tivoversion=\"3.1.5e-01-2-357\"?>\n"
                  "<Object type=\"Recording\" id=\"_top\">\n" +
           elements + "</Object>\n" + MARK;
}

// The size is in KiB: 5 * 131072 = 655360 bytes, divided by 1024 gives 640. The stop time is the
// start time 1 plus the duration 42, so 43.
const std::string FIVE_CHUNKS_42S =
    "<StreamFileSize>640</StreamFileSize>\n<Duration>42</Duration>\n<StartTime>1</StartTime>\n"
    "<StopTime>43</StopTime>\n<CallSign>tavrin</CallSign>\n";

class TyXmlTest : public ::testing::Test {
  protected:
    void SetUp() override { tq_ty_reset(); }
    void TearDown() override { tq_ty_reset(); }
};

TEST_F(TyXmlTest, GeneratedDescriptionWithoutUserText) {
    const Result r = run("", 5 * 131072, 42);
    EXPECT_EQ(r.written, generated(FIVE_CHUNKS_42S));
    EXPECT_EQ(r.messages, "Successfully wrote new XML\n");
}

// A newline follows the opening marker, but none is added before the closing one. The closing tag
// is looked for behind the opening tag, so a stray earlier one does no harm, and an opening tag
// without a partner is left as it is.
TEST_F(TyXmlTest, UserDescriptionIsEditedInPlaceAndFramed) {
    struct Case {
        const char* what;
        std::string user;
        std::string description;   // what goes between the markers
    } cases[] = {
        {"no markers, no size element",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Object><Duration>PT30M</Duration>"
         "<Title>News</Title></Object>\n",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Object><Duration>42</Duration>"
         "<Title>News</Title></Object>\n"},
        {"leading newlines skipped", "\n\n<?xml?><StopTime></StopTime>",
         "<?xml?><StopTime>43</StopTime>"},
        {"attribute tags are not recognised",
         "<x><Duration units=\"s\">5</Duration><StartTime>9</StartTime></x>",
         "<x><Duration units=\"s\">5</Duration><StartTime>1</StartTime></x>"},
        {"closing tag before the opening one",
         "<a></Duration><Duration>old</Duration></a>",
         "<a></Duration><Duration>42</Duration></a>"},
        {"opening tag without closing tag, at the very end",
         "<a><StreamFileSize>1</StreamFileSize><Duration>",
         "<a><StreamFileSize>640</StreamFileSize><Duration>"},
    };
    for (const Case& c : cases) {
        // SetUp runs once per test, not once per case, so the loop has to reset the globals
        // itself.
        tq_ty_reset();
        const Result r = run(c.user, 5 * 131072, 42);
        EXPECT_EQ(r.written, MARK + "\n" + c.description + MARK) << c.what;
        EXPECT_EQ(r.messages, "Successfully modified existing XML\n") << c.what;
    }
}

// Text that already has its markers gets no second pair: the values 1, 2 and 3 become 640, 42 and
// 43 and the rest stays.
TEST_F(TyXmlTest, EarlierRecordingsDescriptionKeepsItsFraming) {
    const std::string before = generated(
        "<StreamFileSize>1</StreamFileSize>\n<Duration>2</Duration>\n<StartTime>1</StartTime>\n"
        "<StopTime>3</StopTime>\n<CallSign>tavrin</CallSign>\n");
    const Result r = run(before, 5 * 131072, 42);
    EXPECT_EQ(r.written, generated(FIVE_CHUNKS_42S));
    EXPECT_EQ(r.messages, "Successfully modified existing XML\n");
}

// A lone marker cannot serve as both beginning and end, and text of newlines only has nothing left
// once they are skipped. In every case the user's values are dropped entirely, so the 9 never
// reaches the output.
TEST_F(TyXmlTest, UnusableUserTextFallsBackToGenerated) {
    struct Case {
        std::string user;
        const char* reason;
    } cases[] = {
        {MARK + "\n<Object><Duration>9</Duration></Object>\n", "Missing ending XML marker"},
        {MARK, "Missing ending XML marker"},
        {"abc<Duration>9</Duration>", "Missing beginning XML marker"},
        {"\n\n\n", "Missing beginning XML marker"},
        {std::string(511, '#') + "<x/>", "Missing beginning XML marker"},
    };
    for (const Case& c : cases) {
        tq_ty_reset();
        const Result r = run(c.user, 5 * 131072, 42);
        EXPECT_EQ(r.written, generated(FIVE_CHUNKS_42S)) << c.reason;
        EXPECT_EQ(r.messages, std::string("Found XML but rewrite failed because: ") + c.reason +
                                  "\nAppending auto-generated XML instead...\n"
                                  "Successfully wrote new XML\n");
    }
}

TEST_F(TyXmlTest, ListEntriesAndTheirLimits) {
    // 2^42 bytes are 2^32 KiB, which is 0 in 32 bits, so only the 3 KiB from 3 * 1024 remain.
    xml_make_list((int64_t{1} << 42) + 3 * 1024, 7, "A title");
    ASSERT_EQ(todocnt, 5);
    const char* names[] = {"StreamFileSize", "Duration", "StartTime", "StopTime", "Title"};
    const char* values[] = {"3", "7", "1", "8", "A title"};   // KiB as 32 bits: 4 TiB wraps
    const int kinds[] = {0, 1, 0, 0, 2};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(todo[i]->name, names[i]);
        EXPECT_STREQ(todo[i]->value, values[i]);
        EXPECT_EQ(todo[i]->kind, kinds[i]);
    }
    const std::string long_value(300, 'v');
    EXPECT_EQ(xml_set_attr("Long", long_value.c_str(), 2), 0);
    EXPECT_EQ(std::strlen(todo[5]->value), 199u);
    // Repeated names each take a new slot; if they replaced the earlier entry, this loop would not
    // end.
    while (todocnt < TY_XML_MAX_ATTRS)
        EXPECT_EQ(xml_set_attr("Fill", "x", 0), 0);
    EXPECT_EQ(xml_set_attr("Over", "x", 0), -1);
    EXPECT_EQ(todocnt, TY_XML_MAX_ATTRS);

    std::vector<char> out(TY_XML_GENERATED_SIZE);
    const int n = originate_xml(out.data(), static_cast<int>(out.size()));
    const std::string text(out.data(), static_cast<size_t>(n));
    EXPECT_EQ(text.compare(0, 513, MARK + "\n"), 0);
    // 522 is the 10 characters of the closing tag with its newline plus the 512 of the marker.
    EXPECT_EQ(text.compare(text.size() - 522, 522, "</Object>\n" + MARK), 0);
    EXPECT_NE(text.find("<Title>A title</Title>\n"), std::string::npos);
}

// EXPECT_EXIT runs its block in a child process, so the exit does not end the test program. On
// /dev/full every write fails for lack of space; with user text the marker is the first write to
// fail.
TEST(TyXmlDeathTest, FailedWritesEndTheProgram) {
    EXPECT_EXIT(
        {
            tq_ty_reset();
            const int fd = open("/dev/full", O_WRONLY);
            const char user[] = "<a><Duration>1</Duration></a>";
            xml_addchange(fd, reinterpret_cast<const uint8_t*>(user), sizeof(user) - 1, 0, 0,
                          nullptr);
        },
        testing::ExitedWithCode(1),
        "^error: error on xml marker write\n    System error string: No space left on device\n$");
    // Without user text the generated description fails in a different write, which reports the
    // requested size; the pattern accepts any number there.
    EXPECT_EXIT(
        {
            tq_ty_reset();
            xml_addchange(open("/dev/full", O_WRONLY), nullptr, 0, 0, 0, nullptr);
        },
        testing::ExitedWithCode(1), "^error: error on write: requested: [0-9]+ got: -1\n");
}

}  // namespace
