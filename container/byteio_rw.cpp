// Fixed-width integers in both byte orders, strings and formatted text, all built on
// get_byte and put_byte, so a truncated stream reads its missing bytes as 0.
#include <cstdarg>
#include <cstdio>

#include "container/byteio.h"
#include "util/error.h"

unsigned int get_le16(AVByteIO* s) {
    // The first byte gets its own statement because the two operands of | may be evaluated in
    // either order. Bytes 34 12 give 0x1234 here and 0x3412 in get_be16.
    const unsigned int lo = static_cast<unsigned int>(get_byte(s));
    return lo | static_cast<unsigned int>(get_byte(s)) << 8;
}

unsigned int get_be16(AVByteIO* s) {
    const unsigned int hi = static_cast<unsigned int>(get_byte(s));
    return hi << 8 | static_cast<unsigned int>(get_byte(s));
}

unsigned int get_le24(AVByteIO* s) {
    const unsigned int lo = get_le16(s);
    return lo | static_cast<unsigned int>(get_byte(s)) << 16;
}

unsigned int get_be24(AVByteIO* s) {
    const unsigned int hi = get_be16(s);
    return hi << 8 | static_cast<unsigned int>(get_byte(s));
}

unsigned int get_le32(AVByteIO* s) {
    const unsigned int lo = get_le16(s);
    return lo | get_le16(s) << 16;
}

unsigned int get_be32(AVByteIO* s) {
    const unsigned int hi = get_be16(s);
    return hi << 16 | get_be16(s);
}

uint64_t get_le64(AVByteIO* s) {
    const uint64_t lo = get_le32(s);
    // The cast widens the high half before the shift; shifting a 32-bit value by 32 would be
    // undefined.
    return lo | static_cast<uint64_t>(get_le32(s)) << 32;
}

uint64_t get_be64(AVByteIO* s) {
    const uint64_t hi = get_be32(s);
    return hi << 32 | get_be32(s);
}

// Consumes the string through its 0 byte, or to the end of the stream, even once dest is full, so
// the next read starts after it. With max 5, "abcdefg" is stored as "abcd"; with max 0, dest is
// left untouched.
char* get_strz(AVByteIO* s, char* dest, int max) {
    int stored = 0;
    for (int c; (c = url_fgetc(s)) > 0;)
        if (stored < max - 1)
            dest[stored++] = static_cast<char>(c);
    if (max > 0)
        dest[stored] = '\0';
    return dest;
}

// Null means the stream had ended before the first character; an empty line returns dest holding
// "". The newline is consumed but not stored, a '\r' before it is kept, and an overlong line is
// cut but still read to its end.
char* url_fgets(AVByteIO* s, char* dest, int max) {
    int c = url_fgetc(s);
    if (c < 0) {
        if (max > 0)
            dest[0] = '\0';
        return nullptr;
    }
    int stored = 0;
    for (; c >= 0 && c != '\n'; c = url_fgetc(s))
        if (stored < max - 1)
            dest[stored++] = static_cast<char>(c);
    if (max > 0)
        dest[stored] = '\0';
    return dest;
}

void put_le16(AVByteIO* s, unsigned int value) {
    put_byte(s, static_cast<int>(value & 0xFF));
    put_byte(s, static_cast<int>(value >> 8 & 0xFF));
}

void put_be16(AVByteIO* s, unsigned int value) {
    put_byte(s, static_cast<int>(value >> 8 & 0xFF));
    put_byte(s, static_cast<int>(value & 0xFF));
}

void put_le24(AVByteIO* s, unsigned int value) {
    put_le16(s, value & 0xFFFF);
    put_byte(s, static_cast<int>(value >> 16 & 0xFF));
}

void put_be24(AVByteIO* s, unsigned int value) {
    // The shift binds tighter than the mask: 0x123456 sends 0x1234 here, then 0x56.
    put_be16(s, value >> 8 & 0xFFFF);
    put_byte(s, static_cast<int>(value & 0xFF));
}

void put_le32(AVByteIO* s, unsigned int value) {
    put_le16(s, value & 0xFFFF);
    put_le16(s, value >> 16 & 0xFFFF);
}

void put_be32(AVByteIO* s, unsigned int value) {
    put_be16(s, value >> 16 & 0xFFFF);
    put_be16(s, value & 0xFFFF);
}

void put_le64(AVByteIO* s, uint64_t value) {
    put_le32(s, static_cast<unsigned int>(value & 0xFFFFFFFFu));
    put_le32(s, static_cast<unsigned int>(value >> 32));
}

void put_be64(AVByteIO* s, uint64_t value) {
    put_be32(s, static_cast<unsigned int>(value >> 32));
    put_be32(s, static_cast<unsigned int>(value & 0xFFFFFFFFu));
}

void put_tag(AVByteIO* s, const char* text) {
    if (!text)
        return;
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed.
    for (; *text; text++)
        put_byte(s, static_cast<unsigned char>(*text));
}

// Null text still writes the terminator, so it reads back as an empty string.
void put_strz(AVByteIO* s, const char* text) {
    put_tag(s, text);
    put_byte(s, 0);
}

int url_fprintf(AVByteIO* s, const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (n < 0)
        return ERR_INVALID_DATA;
    // vsnprintf returns the untruncated length: for 5000 characters, n drops to 4095, which keeps
    // put_buffer inside text and leaves out the terminating 0.
    if (n > static_cast<int>(sizeof(text)) - 1)
        n = static_cast<int>(sizeof(text)) - 1;
    put_buffer(s, reinterpret_cast<const uint8_t*>(text), n);
    return n;
}
