// The XML description at the end of a TY recording, framed by two lines of 512 '#'. A
// description given with -x is edited in place (only elements it already has change); without
// one, or when it cannot be parsed, a description is generated from the measured values.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "container/ty.h"
#include "util/error.h"
#include "util/mem.h"

XmlAttr* todo[TY_XML_MAX_ATTRS];
int todocnt = 0;

namespace {

const char* const XML_HEAD =
    "<?xml version=\"1.1\" tivoversion=\"3.1.5e-01-2-357\"?>\n"
    "<Object type=\"Recording\" id=\"_top\">\n";
const char* const XML_TAIL = "</Object>\n";

char marker[TY_XML_MARKER_SIZE + 1];   // 512 '#' and a newline

const char* marker_line() {
    if (marker[0] != '#') {
        std::memset(marker, '#', TY_XML_MARKER_SIZE);
        marker[TY_XML_MARKER_SIZE] = '\n';
    }
    return marker;
}

// First position at or after from where needle (n bytes) occurs in text[0, size); -1.
int64_t find_bytes(const char* text, int64_t size, int64_t from, const char* needle, int64_t n) {
    if (n <= 0)
        return from <= size ? from : -1;
    for (int64_t i = from; i + n <= size; i++)
        if (text[i] == needle[0] && std::memcmp(text + i, needle, static_cast<size_t>(n)) == 0)
            return i;
    return -1;
}

bool starts_with_marker(const uint8_t* xml, int64_t len, int64_t at) {
    if (at + TY_XML_MARKER_SIZE > len)
        return false;
    for (int i = 0; i < TY_XML_MARKER_SIZE; i++)
        if (xml[at + i] != '#')
            return false;
    return true;
}

// Cuts the user's description out of the -x text; the reason when it cannot.
const char* locate_description(const uint8_t* xml, int64_t len, int64_t* start, int64_t* end) {
    int64_t p = 0;
    if (len >= TY_XML_MARKER_SIZE && starts_with_marker(xml, len, 0)) {
        p = TY_XML_MARKER_SIZE;
        while (p < len && xml[p] == '\n')
            p++;
        const int64_t e = find_bytes(reinterpret_cast<const char*>(xml), len, p, marker_line(),
                                     TY_XML_MARKER_SIZE);
        if (e < 0)
            return "Missing ending XML marker";
        *start = p;
        *end = e;
        return nullptr;
    }
    while (p < len && xml[p] == '\n')
        p++;
    if (p >= len || xml[p] != '<')
        return "Missing beginning XML marker";
    *start = p;
    *end = len;
    return nullptr;
}

// Replaces the text of every element of the list that the description has. Only the exact
// tag "<name>" is recognised, and its closing tag is looked for after it, so a stray closing
// tag earlier in the text cannot make the edit run backwards.
void update_elements(std::string& work) {
    for (int i = 0; i < todocnt; i++) {
        const XmlAttr* a = todo[i];
        const std::string open = std::string("<") + a->name + ">";
        const std::string close = std::string("</") + a->name + ">";
        const size_t o = work.find(open);
        if (o == std::string::npos)
            continue;
        const size_t body = o + open.size();
        const size_t c = work.find(close, body);
        if (c == std::string::npos)
            continue;
        work.replace(body, c - body, a->value);
    }
}

void write_xml_piece(int fd, const void* buf, int n, const char* what) {
    if (tq_ty_write_all(fd, buf, n) != n)
        error("%s", what);
}

void write_generated(int fd) {
    xml_set_attr("CallSign", "tavrin", 2);
    char* buf = static_cast<char*>(av_malloc(TY_XML_GENERATED_SIZE));
    if (!buf) {
        errno = ENOMEM;
        error("cannot allocate the XML description");
    }
    const int n = originate_xml(buf, TY_XML_GENERATED_SIZE);
    tq_ty_write_or_die(fd, buf, n);
    av_free(buf);
    dbgprint("Successfully wrote new XML\n");
}

}  // namespace

void tq_ty_xml_reset() {
    for (int i = 0; i < todocnt; i++)
        av_freep(&todo[i]);
    todocnt = 0;
}

int xml_set_attr(const char* name, const char* value, int kind) {
    // The writer adds five entries; a full list only loses the extra ones.
    if (todocnt >= TY_XML_MAX_ATTRS)
        return -1;
    auto* a = static_cast<XmlAttr*>(av_mallocz(sizeof(XmlAttr)));
    if (!a)
        return ERR_NO_MEMORY;
    a->name = name;
    std::snprintf(a->value, sizeof(a->value), "%s", value ? value : "");
    a->kind = kind;
    todo[todocnt++] = a;
    return 0;
}

void xml_make_list(int64_t file_size, int duration, const char* title) {
    char v[32];
    std::snprintf(v, sizeof(v), "%u", static_cast<uint32_t>(static_cast<uint64_t>(file_size) >> 10));
    xml_set_attr("StreamFileSize", v, 0);
    std::snprintf(v, sizeof(v), "%u", static_cast<unsigned>(duration));
    xml_set_attr("Duration", v, 1);
    xml_set_attr("StartTime", "1", 0);
    std::snprintf(v, sizeof(v), "%u", static_cast<unsigned>(duration) + 1u);
    xml_set_attr("StopTime", v, 0);
    if (title)
        xml_set_attr("Title", title, 2);
}

int originate_xml(char* out, int out_size) {
    std::string text(marker_line(), TY_XML_MARKER_SIZE + 1);
    text += XML_HEAD;
    for (int i = 0; i < todocnt; i++) {
        const XmlAttr* a = todo[i];
        text += "<";
        text += a->name;
        text += ">";
        text += a->value;
        text += "</";
        text += a->name;
        text += ">\n";
    }
    text += XML_TAIL;
    text.append(marker_line(), TY_XML_MARKER_SIZE);
    int n = static_cast<int>(text.size());
    if (n > out_size)
        n = out_size > 0 ? out_size : 0;
    std::memcpy(out, text.data(), static_cast<size_t>(n));
    return n;
}

void xml_addchange(int fd, const uint8_t* xml, int xml_len, int64_t file_size, int duration,
                   const char* title) {
    xml_make_list(file_size, duration, title);
    if (!xml || xml_len <= 0) {
        write_generated(fd);
        return;
    }

    int64_t start = 0, end = 0;
    const char* reason = locate_description(xml, xml_len, &start, &end);
    if (!reason) {
        try {
            std::string work(reinterpret_cast<const char*>(xml) + start,
                             static_cast<size_t>(end - start));
            work.reserve(work.size() + 1024);
            update_elements(work);
            write_xml_piece(fd, marker_line(), TY_XML_MARKER_SIZE + 1,
                            "error on xml marker write");
            write_xml_piece(fd, work.data(), static_cast<int>(work.size()),
                            "error on xml write");
            write_xml_piece(fd, marker_line(), TY_XML_MARKER_SIZE, "error on xml marker write");
            if (debug > 0)
                dbgprint("Result: %s\n", work.c_str());
            dbgprint("Successfully modified existing XML\n");
            return;
        } catch (const std::bad_alloc&) {
            reason = "XML parse failed";
        }
    }
    dbgprint("Found XML but rewrite failed because: %s\n", reason);
    dbgprint("Appending auto-generated XML instead...\n");
    write_generated(fd);
}
