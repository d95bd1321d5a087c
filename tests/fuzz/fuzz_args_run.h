// The work of the argument harness, shared with the regression test that
// replays saved inputs: the bytes are an argument list (words separated by
// NUL bytes) for the option parser, walked once with the tool's own option
// table and once with a table that uses every type, aliases and prefix keys.
#ifndef FUZZ_ARGS_RUN_H
#define FUZZ_ARGS_RUN_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <cstddef>
#include <cstdint>

#include "KQ_ARGSPARSE.h"
#include "KQ_fatImageConsole.h"

namespace fuzzargs {

inline QStringList split_words(const uint8_t *data, size_t size)
{
    QStringList arguments{QStringLiteral("fatimage")};
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    for (const QByteArray &word : bytes.split('\0'))
        arguments << QString::fromUtf8(word);
    return arguments;
}

inline void walk(const QStringList &arguments, QVector<KQ_ARGSPARSE_ITEM> &items)
{
    KQ_ARGSPARSE parser(arguments);
    parser.isEmpty();
    parser.getArgs(items);
    parser.getUnparsedArgs();
    parser.errorText();
    // A second walk sees only what the first one left.
    parser.getArgs(items);
}

inline void tool_table(const QStringList &arguments)
{
    KQ_fatImageConsole::Options options;
    QVector<KQ_ARGSPARSE_ITEM> items = KQ_fatImageConsole::optionTable(&options);
    walk(KQ_fatImageConsole::normalisedArguments(arguments), items);
    KQ_fatImageConsole::parseSize(options.qsSize);
}

inline void every_type_table(const QStringList &arguments)
{
    bool bSwitch = false;
    quint32 u32Number = 0, u32Special = 0;
    qint32 i32Number = 0;
    QString qsText;
    QStringList qslList;
    QByteArray hex;
    QVector<KQ_ARGSPARSE_ITEM> items = {
        {"--flag,-f,", "bool", &bSwitch, QVariant()},
        {"--size,-s", "string", &qsText, "AUTO"},
        {"--list", "stringlist", &qslList, QStringList{"x"}},
        {"--number,-n", "uint32", &u32Number, 1},
        {"--offset", "int32", &i32Number, -1},
        {"--key", "hex", &hex, QByteArray("\x01\x02", 2)},
        {"-D", "uint32_special", &u32Special, 7},
        {"", "uint32_special", nullptr, 0},
        {"--checked", "uint32", nullptr, 0},
        {"--unknown-type", "float", nullptr, 1},
    };
    walk(arguments, items);
}

inline void run(const uint8_t *data, size_t size)
{
    const QStringList arguments = split_words(data, size);
    tool_table(arguments);
    every_type_table(arguments);
}

}  // namespace fuzzargs

#endif
