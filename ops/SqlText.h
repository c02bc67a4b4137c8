#pragma once

// How statements embed the window's values: a database or logical file name
// written as an identifier stands in square brackets with every "]" doubled;
// a value inside a string literal has every "'" doubled.

#include <QString>

namespace ops {

inline QString SqlIdentifier(QString name) {
    return u'[' + name.replace(u']', QStringLiteral("]]")) + u']';
}

inline QString SqlLiteral(QString value) {
    return u'\'' + value.replace(u'\'', QStringLiteral("''")) + u'\'';
}

inline QString SqlUnicodeLiteral(const QString& value) {
    return u'N' + SqlLiteral(value);
}

} // namespace ops
