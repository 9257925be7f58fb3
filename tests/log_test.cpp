// The log channel: level filter, replaceable sink, and the per-line prefix of the default sink.
#include "util/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Redirects file descriptor 2 into a temporary file for the lifetime of the object.
class StderrCapture {
public:
    // Text still buffered in stderr is flushed first, so that it reaches the real stream and not
    // the capture. dup(2) keeps a second descriptor for the original target, which restore() needs
    // to undo the swap.
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so a failure printed afterwards goes to the real stderr. A
    // second call returns the same text: restore() then does nothing and the file is read again
    // from its start.
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;)
            out.push_back(static_cast<char>(c));
        return out;
    }

private:
    void restore() {
        if (saved_ < 0)
            return;
        // The flush has to come before dup2, or text still in the buffer would land on the real
        // stream instead of in the file.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

const char* widget_name(void*) { return "widget"; }
const AVClassInfo widget_class = {"Widget", widget_name, nullptr};

struct Widget {
    const AVClassInfo* cls;
    int payload;
};

// The address is that of the class description, not of the object, so two widgets would share one
// prefix.
std::string prefix_of(const AVClassInfo* cls, const char* name) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), "[%s @ %p]", name, static_cast<const void*>(cls));
    return buf;
}

class LogTest : public ::testing::Test {
protected:
    // Sink and level are process-wide; without this reset a test that changes them would affect
    // the ones after it.
    void TearDown() override {
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(AV_LOG_INFO);
    }
};

TEST_F(LogTest, PrefixOncePerLine) {
    Widget w{&widget_class, 0};
    const std::string pre = prefix_of(&widget_class, "widget");
    StderrCapture cap;
    av_log(&w, AV_LOG_INFO, "part %d, ", 1);
    av_log(&w, AV_LOG_INFO, "part %d\n", 2);   // continues the open line: no second prefix
    av_log(&w, AV_LOG_ERROR, "next line\n");
    av_log(nullptr, AV_LOG_INFO, "no object\n");
    EXPECT_EQ(cap.text(), pre + "part 1, part 2\n" + pre + "next line\nno object\n");
}

TEST_F(LogTest, RecordsWithoutClassAndNamelessInstances) {
    struct Plain {
        const AVClassInfo* cls;
    } plain{nullptr};
    // This object has a class, but its name function returns null: the prefix must then show NULL
    // and still carry the class address.
    const AVClassInfo anonymous = {"Anon", [](void*) -> const char* { return nullptr; }, nullptr};
    struct Anon {
        const AVClassInfo* cls;
    } anon{&anonymous};
    StderrCapture cap;
    av_log(&plain, AV_LOG_INFO, "plain\n");
    av_log(&anon, AV_LOG_INFO, "anon\n");
    EXPECT_EQ(cap.text(), "plain\n" + prefix_of(&anonymous, "NULL") + "anon\n");
}

TEST_F(LogTest, LevelFilter) {
    Widget w{&widget_class, 0};
    StderrCapture cap;
    av_log(&w, AV_LOG_DEBUG, "hidden at the default level\n");
    av_log_set_level(AV_LOG_DEBUG);
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    av_log(nullptr, AV_LOG_DEBUG, "debug\n");
    av_log_set_level(-1);   // silences even errors
    av_log(&w, AV_LOG_ERROR, "silenced\n");
    EXPECT_EQ(cap.text(), "debug\n");
    EXPECT_EQ(av_log_level, -1);
}

TEST_F(LogTest, DroppedMessageDoesNotOpenALine) {
    Widget w{&widget_class, 0};
    StderrCapture cap;
    // Had the dropped text counted as an open line, the next message would be taken as its
    // continuation and lose its prefix.
    av_log(&w, AV_LOG_DEBUG, "filtered, no newline");
    av_log(&w, AV_LOG_INFO, "shown\n");
    EXPECT_EQ(cap.text(), prefix_of(&widget_class, "widget") + "shown\n");
}

struct Captured {
    void* obj;
    int level;
    std::string text;
};
std::vector<Captured> captured;

void capture_callback(void* obj, int level, const char* fmt, va_list vl) {
    char buf[256];
    // The argument list is valid only during this call, so the text is formatted now, cut to 255
    // characters.
    std::vsnprintf(buf, sizeof(buf), fmt, vl);
    captured.push_back({obj, level, buf});
}

TEST_F(LogTest, CustomCallbackSeesEveryMessage) {
    Widget w{&widget_class, 0};
    captured.clear();
    av_log_set_callback(capture_callback);
    av_log(&w, AV_LOG_DEBUG, "x=%d %s", 42, "y");   // the sink, not av_log, filters
    av_log_set_callback(nullptr);                   // back to the default sink
    StderrCapture cap;
    av_log(nullptr, AV_LOG_INFO, "default again\n");
    EXPECT_EQ(cap.text(), "default again\n");
    // A count of one also shows that the message sent after the reset did not come here.
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].obj, &w);
    EXPECT_EQ(captured[0].level, AV_LOG_DEBUG);
    EXPECT_EQ(captured[0].text, "x=42 y");
}

}  // namespace
