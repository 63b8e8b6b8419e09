#include "driver/messages.h"

#include "output/outstream.h"

const MessageTemplate* const diagnosticTemplates[] = {
    &message::loading,   &message::loadError,  &message::overLongLine,    &message::loadedOk,
    &message::openError, &message::writeError, &message::missingArgument, &message::invalidOption,
};
const int diagnosticTemplateCount = sizeof diagnosticTemplates / sizeof diagnosticTemplates[0];

std::string fillMessage(const MessageTemplate& tmpl, std::initializer_list<std::string_view> args) {
    std::string text;
    const std::string_view* arg = args.begin();
    for (const char* p = tmpl.text; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && arg != args.end()) {
            text.append(*arg++);
            ++p;
        } else {
            text.push_back(*p);
        }
    }
    return text;
}

void writeMessage(const MessageTemplate& tmpl, std::initializer_list<std::string_view> args) {
    OutStream& err = standardError();
    putText(err, fillMessage(tmpl, args));
    endLine(err);
}
