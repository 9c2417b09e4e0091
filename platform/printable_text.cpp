// The sanitiser of control characters that alert and the thumbnailer share.
#include "platform/printable_text.h"

#include <cstdint>

// The length of the well-formed UTF-8 character at text (no overlong form, no
// surrogate, nothing above U+10FFFF) and its code point; 0 when there is none.
static size_t utf8_character(const unsigned char* text, uint32_t* code_point)
{
    size_t length;
    uint32_t value, smallest;
    if (text[0] < 0x80) {
        *code_point = text[0];
        return 1;
    }
    if ((text[0] & 0xE0) == 0xC0) {
        length = 2;
        value = text[0] & 0x1Fu;
        smallest = 0x80;
    } else if ((text[0] & 0xF0) == 0xE0) {
        length = 3;
        value = text[0] & 0x0Fu;
        smallest = 0x800;
    } else if ((text[0] & 0xF8) == 0xF0) {
        length = 4;
        value = text[0] & 0x07u;
        smallest = 0x10000;
    } else {
        return 0;
    }
    for (size_t at = 1; at < length; at++) {
        // The terminating NUL is no continuation byte, so the loop stops there.
        if ((text[at] & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (text[at] & 0x3Fu);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *code_point = value;
    return length;
}

static bool is_control(uint32_t character, kept_controls kept)
{
    if (kept == tab_and_line_kept && (character == '\t' || character == '\n'))
        return false;
    return character < 0x20 || (character >= 0x7F && character <= 0x9F);
}

void put_printable(const char* text, kept_controls kept, printable_sink* sink, void* context)
{
    static const char hidden = '?';
    const unsigned char* at = (const unsigned char*)text;
    // Runs of shown bytes go to the sink whole.
    const unsigned char* run = at;
    while (*at) {
        uint32_t character;
        const size_t length = utf8_character(at, &character);
        const bool hide = length == 0 ? *at <= 0x9F : is_control(character, kept);
        if (!hide) {
            at += length == 0 ? 1 : length;
            continue;
        }
        if (at > run)
            sink(context, (const char*)run, (size_t)(at - run));
        sink(context, &hidden, 1);
        at += length == 0 ? 1 : length;
        run = at;
    }
    if (at > run)
        sink(context, (const char*)run, (size_t)(at - run));
}
