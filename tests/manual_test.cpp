// The manual explains every message the program can write: the fixed parts
// of each message template must appear, in order, on one paragraph of the
// rendered DIAGNOSTICS section, so that code and manual cannot drift apart.
#include "driver/messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns an empty string when nothing could be rendered; groff's own complaints are thrown away.
std::string render(const std::string& manual) {
    // One line per paragraph, plain ASCII, no overstriking.
    std::string command = "groff -man -Tascii -P-cbou -rLL=5000n '" + manual + "' 2>/dev/null";
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// Relies on the rendered layout: headings start in the first column and body text is indented. Any
// unindented line therefore ends the section, unless it equals name.
std::vector<std::string> section(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == name;
            continue;
        }
        if (inside && !line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Splits at each %s and drops empty parts: "Error loading %s: %s" gives "Error loading " and ": ",
// as nothing follows the second hole.
std::vector<std::string> fixedParts(const char* tmpl) {
    std::vector<std::string> parts;
    std::string text = tmpl;
    for (std::size_t start = 0;;) {
        std::size_t hole = text.find("%s", start);
        std::string part = text.substr(start, hole == std::string::npos ? hole : hole - start);
        if (!part.empty())
            parts.push_back(part);
        if (hole == std::string::npos)
            return parts;
        start = hole + 2;
    }
}

// Taking the earliest match of each part leaves the most room for the rest. The search resumes
// behind the match, so parts cannot overlap. With no parts, any line holds.
bool holdsInOrder(const std::string& line, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& part : parts) {
        at = line.find(part, at);
        if (at == std::string::npos)
            return false;
        at += part.size();
    }
    return true;
}

TEST(Manual, DiagnosticsExplainEveryMessage) {
    std::string text = render(QUENDRA_MANUAL);
    // popen succeeds even if the shell finds no groff, so empty text is the sign to skip.
    if (text.empty())
        GTEST_SKIP() << "groff is not installed";
    std::vector<std::string> diagnostics = section(text, "DIAGNOSTICS");
    // Stops here if the heading is missing, instead of reporting every template.
    ASSERT_FALSE(diagnostics.empty());
    for (int i = 0; i < diagnosticTemplateCount; ++i) {
        const MessageTemplate& tmpl = *diagnosticTemplates[i];
        std::vector<std::string> parts = fixedParts(tmpl.text);
        bool found = false;
        for (const auto& line : diagnostics)
            found = found || holdsInOrder(line, parts);
        // EXPECT rather than ASSERT, so one run lists all unexplained messages.
        EXPECT_TRUE(found) << tmpl.name << ": \"" << tmpl.text << "\"";
    }
}

} // namespace
