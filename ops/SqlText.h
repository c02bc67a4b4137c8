#pragma once

// How statements embed the window's values: a database or logical file name
// written as an identifier stands in square brackets with every "]" doubled;
// a name or path written as a value is a Unicode literal with every "'" doubled.
// A literal without its N reaches the server in its code page, which may lack
// the text's characters: "Vânzări" would arrive as "Vânzari".

#include <QString>

namespace ops {

inline QString SqlIdentifier(QString name) {
    return u'[' + name.replace(u']', QStringLiteral("]]")) + u']';
}

inline QString SqlUnicodeLiteral(QString value) {
    return QStringLiteral("N'") + value.replace(u'\'', QStringLiteral("''")) + u'\'';
}

} // namespace ops
