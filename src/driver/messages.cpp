/*
 * Writes a template to standard error piece by piece, text and arguments in turn, so no filled
 * string is ever built.
 */
#include "driver/messages.h"

#include "output/outstream.h"

const MessageTemplate* const diagnosticTemplates[] = {
    &message::loading,       &message::loadError, &message::loadFailure, &message::overLongLine,
    &message::loadedOk,      &message::openError, &message::writeError,  &message::linesDropped,
    &message::lineDropped,   &message::damaged,   &message::tempLeft,    &message::missingArgument,
    &message::invalidOption,
};
const int diagnosticTemplateCount = sizeof diagnosticTemplates / sizeof diagnosticTemplates[0];

void writeMessage(const MessageTemplate& tmpl, std::initializer_list<std::string_view> args) {
    OutStream& err = standardError();
    const std::string_view* arg = args.begin();
    const char* from = tmpl.text;
    for (const char* p = from; *p; ++p) {
        // With the arguments used up, a further %s is written as it stands; surplus arguments are
        // ignored.
        if (p[0] == '%' && p[1] == 's' && arg != args.end()) {
            putText(err, std::string_view(from, static_cast<std::size_t>(p - from)));
            putText(err, *arg++);
            // Leaves p on the 's', which the loop then steps past: in "%s loaded ok" p becomes 1
            // and from 2.
            from = ++p + 1;
        }
    }
    putText(err, from);
    endLine(err);
}
