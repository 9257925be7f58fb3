// Writes the manual page and the bash completion from the program's own tables, so that
// neither can drift from what the program takes: the option table in its help groups, the
// codec and container options that the help lists after them, and the -target names.
//
//   tavrin_make_docs MAN_TEMPLATE COMPLETION_TEMPLATE MAN_OUT COMPLETION_OUT VERSION
//
// In the manual page template the line "@OPTIONS@" becomes the option sections and
// "@VERSION@" the version; in the completion template "@OPTIONS@", "@TARGETS@" and
// "@RESAMPLERS@" become word lists.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/opt.h"
#include "codec/resample.h"
#include "codec/sonvid.h"
#include "codec/static_alloc.h"
#include "container/conmux.h"
#include "frontend/cmdline.h"
#include "frontend/frontend_state.h"
#include "frontend/target.h"

namespace {

// Text for a roff line: backslashes and hyphens escaped, and a leading control character
// made plain.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

// An argument of a font macro (.B, .BI): quoted, with quotes inside spelled out.
std::string roff_arg(const std::string& text) {
    std::string out = "\"";
    for (char c : roff(text))
        out += c == '"' ? std::string("\\(dq") : std::string(1, c);
    return out + "\"";
}

// "Main options:\n" -> "Main options".
std::string group_title(const char* header) {
    std::string t = header;
    while (!t.empty() && (t.front() == '\n'))
        t.erase(0, 1);
    while (!t.empty() && (t.back() == '\n' || t.back() == ':'))
        t.pop_back();
    return t;
}

void option_entry(std::ostream& out, const CliOption& o) {
    out << ".TP\n";
    const std::string name = std::string("-") + o.name;
    if ((o.flags & ARG_REQUIRED) && o.arg_label && o.arg_label[0])
        out << ".BI " << roff_arg(name) << " " << roff_arg(std::string(" ") + o.arg_label)
            << "\n";
    else if (o.flags & ARG_REQUIRED)
        out << ".BI " << roff_arg(name) << " " << roff_arg(" value") << "\n";
    else
        out << ".B " << roff_arg(name) << "\n";
    out << (o.help && o.help[0] ? roff(o.help) : std::string("\\&")) << "\n";
}

const char* type_name(AVOptionType t) {
    switch (t) {
    case AVOPT_FLAGS: return "flags";
    case AVOPT_INT: return "int";
    case AVOPT_INT64: return "int64";
    case AVOPT_DOUBLE: return "double";
    case AVOPT_FLOAT: return "float";
    case AVOPT_STRING: return "string";
    case AVOPT_RATIONAL: return "rational";
    default: return "value";
    }
}

// "(encoding, decoding; video, audio)" for the flags of a setting.
std::string applies_to(int flags) {
    std::string uses, media;
    auto add = [](std::string* list, const char* word) {
        *list += (list->empty() ? "" : ", ") + std::string(word);
    };
    if (flags & PARAM_ENCODING) add(&uses, "encoding");
    if (flags & PARAM_DECODING) add(&uses, "decoding");
    if (flags & PARAM_VIDEO) add(&media, "video");
    if (flags & PARAM_AUDIO) add(&media, "audio");
    if (flags & PARAM_SUBTITLE) add(&media, "subtitles");
    if (uses.empty() || media.empty())
        return "(" + uses + media + ")";
    return "(" + uses + "; " + media + ")";
}

bool same_unit(const char* a, const char* b) { return a && b && !strcmp(a, b); }

constexpr int LISTED = PARAM_ENCODING | PARAM_DECODING;

// The settings the help lists for a record (those for encoding or decoding), each with the
// constants of its unit, as a roff section.
void settings_section(std::ostream& out, void* record, const char* title, const char* intro,
                      std::vector<std::string>* names) {
    out << ".SH " << title << "\n" << intro << "\n";
    for (const AVOption* o = av_next_option(record, nullptr); o; o = av_next_option(record, o)) {
        if (o->type == AVOPT_CONST || !(o->flags & LISTED))
            continue;
        names->push_back(std::string("-") + o->name);
        out << ".TP\n.BI " << roff_arg(std::string("-") + o->name) << " "
            << roff_arg(std::string(" ") + type_name(o->type)) << "\n";
        if (o->help && o->help[0])
            out << roff(o->help) << "\n";
        out << applies_to(o->flags) << "\n";
        if (!o->unit)
            continue;
        // The values of a setting: those without a description in one line, the others
        // each with its own.
        std::string plain;
        std::vector<const AVOption*> described;
        for (const AVOption* c = av_next_option(record, nullptr); c;
             c = av_next_option(record, c)) {
            if (c->type != AVOPT_CONST || !same_unit(c->unit, o->unit) || !(c->flags & LISTED))
                continue;
            if (c->help && c->help[0])
                described.push_back(c);
            else
                plain += (plain.empty() ? "" : ", ") + std::string("\\fB") + roff(c->name) +
                         "\\fR";
        }
        if (!plain.empty() || !described.empty())
            out << ".br\nValues: " << plain << (plain.empty() ? "" : ".") << "\n";
        if (described.empty())
            continue;
        out << ".RS\n";
        for (const AVOption* c : described)
            out << ".TP\n.B " << roff_arg(c->name) << "\n" << roff(c->help) << "\n";
        out << ".RE\n";
    }
}

std::string option_sections(std::vector<std::string>* names) {
    std::ostringstream out;
    out << ".SH OPTIONS\n";
    for (const HelpGroup* g = help_groups; g->header; g++) {
        bool any = false;
        for (const CliOption* o = options; o->name; o++) {
            if ((o->flags & g->mask) != g->value)
                continue;
            if (!any)
                out << ".SS " << roff_arg(group_title(g->header)) << "\n";
            any = true;
            option_entry(out, *o);
        }
    }
    for (const CliOption* o = options; o->name; o++)
        if (strcmp(o->name, "default") != 0)
            names->push_back(std::string("-") + o->name);
    settings_section(out, codec_opts[CODEC_TYPE_VIDEO], "CODEC OPTIONS",
                     "Settings of the codecs, given by name like any option "
                     "(\\fB\\-b 800k\\fR, \\fB\\-g 15\\fR, \\fB\\-flags +gray\\fR).\n"
                     "A setting reaches the streams of the types it is for; a \\fBv\\fR, "
                     "\\fBa\\fR or \\fBs\\fR in front of its name\n"
                     "(\\fB\\-vb\\fR, \\fB\\-ab\\fR) sets it for video, audio or subtitle "
                     "streams only.\n"
                     "A value is a number (with a k or M suffix), an expression, or for "
                     "flags a list of values\n"
                     "each with + or \\- in front to set or clear it.",
                     names);
    settings_section(out, format_opts, "CONTAINER OPTIONS",
                     "Settings of the demuxers and muxers, given by name like any option "
                     "(\\fB\\-probesize\\fR, \\fB\\-muxrate\\fR).",
                     names);
    std::string text = out.str();
    text.pop_back();   // the template's line break follows
    return text;
}

bool read_file(const char* path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return bool(in) || in.eof();
}

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return bool(out);
}

// Replaces every placeholder; false when the template lacks one.
bool fill(std::string* text, const std::string& placeholder, const std::string& value) {
    size_t pos = text->find(placeholder);
    if (pos == std::string::npos)
        return false;
    while (pos != std::string::npos) {
        text->replace(pos, placeholder.size(), value);
        pos = text->find(placeholder, pos + value.size());
    }
    return true;
}

std::vector<std::string> resampler_names() {
    std::vector<std::string> names;
    for (int engine = 0; audio_resampler_name(engine); engine++)
        names.emplace_back(audio_resampler_name(engine));
    return names;
}

// The words once each, in their first order.
std::string words(const std::vector<std::string>& list) {
    std::string s;
    std::vector<std::string> seen;
    for (const std::string& w : list) {
        if (std::find(seen.begin(), seen.end(), w) != seen.end())
            continue;
        seen.push_back(w);
        s += (s.empty() ? "" : " ") + w;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s MAN_TEMPLATE COMPLETION_TEMPLATE MAN_OUT COMPLETION_OUT "
                        "VERSION\n", argv[0]);
        return 2;
    }
    sonvid_init();
    sonvid_register_all();
    av_register_all();
    if (frontend_state_init() < 0) {
        fprintf(stderr, "memory allocation error occured\n");
        return 1;
    }

    std::vector<std::string> option_names;
    std::string man, completion;
    int status = 0;
    if (!read_file(argv[1], &man) || !read_file(argv[2], &completion)) {
        fprintf(stderr, "cannot read the templates %s and %s\n", argv[1], argv[2]);
        status = 1;
    } else if (!fill(&man, "@OPTIONS@", option_sections(&option_names)) ||
               !fill(&man, "@VERSION@", argv[5]) ||
               !fill(&completion, "@OPTIONS@", words(option_names)) ||
               !fill(&completion, "@TARGETS@", words(target_names())) ||
               !fill(&completion, "@RESAMPLERS@", words(resampler_names()))) {
        fprintf(stderr, "a template lacks one of its placeholders\n");
        status = 1;
    } else if (!write_file(argv[3], man) || !write_file(argv[4], completion)) {
        fprintf(stderr, "cannot write %s or %s\n", argv[3], argv[4]);
        status = 1;
    }
    frontend_state_free();
    av_free_static();
    return status;
}
