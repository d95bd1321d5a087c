// Feeds arbitrary argument lists to the option parser: words are separated by
// NUL bytes. The parser must return its codes and never crash.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstddef>
#include <cstdint>

#include "KQ_ARGSPARSE.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QStringList arguments{QStringLiteral("fatimage")};
    for (const QByteArray &word : QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)).split('\0'))
        arguments << QString::fromUtf8(word);

    bool bHelp = false, bLfn = false;
    quint32 u32Silent = 0, u32Root = 0, u32Spc = 0, u32Special = 0;
    qint32 i32Value = 0;
    QString qsType, qsSize, qsOutput;
    QStringList qslFiles;
    QByteArray hex;
    QVector<KQ_ARGSPARSE_ITEM> items;
    auto add = [&items](const char *name, const char *type, void *target, const QVariant &value) {
        KQ_ARGSPARSE_ITEM item;
        item.name = QString::fromLatin1(name);
        item.type = QString::fromLatin1(type);
        item.target = target;
        item.defaultValue = value;
        items.append(item);
    };
    add("--help", "bool", &bHelp, QVariant());
    add("--silent", "uint32", &u32Silent, 0);
    add("--lfn,-l", "bool", &bLfn, QVariant());
    add("--type", "string", &qsType, QStringLiteral("AUTO"));
    add("--n-root", "uint32", &u32Root, 512);
    add("--size,-s", "string", &qsSize, QStringLiteral("AUTO"));
    add("--files", "stringlist", &qslFiles, QVariant());
    add("--output", "string", &qsOutput, QStringLiteral("disk.ram"));
    add("--sectors-per-cluster", "uint32", &u32Spc, 1);
    add("--offset", "int32", &i32Value, -1);
    add("--key", "hex", &hex, QByteArray("\x01\x02", 2));
    add("-D", "uint32_special", &u32Special, 7);
    add("--unknown-type", "float", nullptr, 1);

    KQ_ARGSPARSE parser(arguments);
    parser.isEmpty();
    parser.getArgs(items);
    parser.getUnparsedArgs();
    parser.errorText();
    return 0;
}
