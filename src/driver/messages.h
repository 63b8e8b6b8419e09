// Every message the program writes to standard error, as templates in one
// table: each %s is filled, in order, with the message's arguments.
#pragma once

#include <initializer_list>
#include <string_view>

struct MessageTemplate {
    const char* name; // for lookups in tests
    const char* text;
};

namespace message {
inline constexpr MessageTemplate banner{
    "banner", "Quendra v " QUENDRA_VERSION " - Squish area tidier, by the Quendra developers"};
inline constexpr MessageTemplate usage{
    "usage", "Usage:\n\n%s -s <squish.cfg> [-o <output>] [-e colnum] [-p colnum]\n\nSee manual for "
             "details.\n"};
inline constexpr MessageTemplate loading{"loading", "Loading and sorting %s"};
inline constexpr MessageTemplate loadError{"loadError", "Error loading %s"};
inline constexpr MessageTemplate loadFailure{"loadFailure", "Error loading %s: %s"};
inline constexpr MessageTemplate overLongLine{
    "overLongLine", "Error loading %s: line %s is longer than 8190 bytes"};
inline constexpr MessageTemplate loadedOk{"loadedOk", "%s loaded ok"};
inline constexpr MessageTemplate openError{"openError", "Error opening %s, aborting."};
inline constexpr MessageTemplate writeError{"writeError", "Error writing %s: %s"};
inline constexpr MessageTemplate linesDropped{
    "linesDropped", "Error writing %s: %s lines would be dropped, the first is line %s"};
inline constexpr MessageTemplate lineDropped{"lineDropped",
                                             "Error writing %s: line %s would be dropped"};
inline constexpr MessageTemplate damaged{"damaged", "%s may be damaged: %s"};
inline constexpr MessageTemplate tempLeft{"tempLeft", "Error writing %s: cannot remove %s: %s"};
inline constexpr MessageTemplate missingArgument{"missingArgument",
                                                 "%s: option requires an argument -- '%s'"};
inline constexpr MessageTemplate invalidOption{"invalidOption", "%s: invalid option -- '%s'"};
} // namespace message

// The diagnostics, everything but the banner; a manual must explain each.
extern const MessageTemplate* const diagnosticTemplates[];
extern const int diagnosticTemplateCount;

// Writes the filled message and a line end to standard error. It allocates
// nothing, so that it can report running out of memory.
void writeMessage(const MessageTemplate& tmpl, std::initializer_list<std::string_view> args);
