#include "KQ_ARGSPARSE.h"

#include <QObject>

#include "KQ_TRACE.h"

namespace {

const char kConstructor[] = "KQ_ARGSPARSE::KQ_ARGSPARSE";
const char kParseArgs[] = "KQ_ARGSPARSE::parseArgs";
const char kIsEmpty[] = "KQ_ARGSPARSE::isEmpty";
const char kExists[] = "KQ_ARGSPARSE::exists";
const char kRemoveKey[] = "KQ_ARGSPARSE::removeKey";
const char kGetAloneArg[] = "KQ_ARGSPARSE::getAloneArg";
const char kGetFlagArg[] = "KQ_ARGSPARSE::getFlagArg";
const char kGetArgStringList[] = "KQ_ARGSPARSE::getArgStringList";
const char kGetArgString[] = "KQ_ARGSPARSE::getArgString";
const char kGetArgUint32[] = "KQ_ARGSPARSE::getArgUint32";
const char kGetArgInt32[] = "KQ_ARGSPARSE::getArgInt32";
const char kGetUnparsedArgs[] = "KQ_ARGSPARSE::getUnparsedArgs";

const uint32_t MULTIPLIER_K = 1024;
const uint32_t MULTIPLIER_M = 0x100000;

// The trace hooks test the flag first, so no text is built while tracing is off.
void traceEnter(const char *name)
{
    if (g_trace.isEnabled())
        g_trace.traceEnter(QLatin1String(name));
}

// Hands the value back so that a getter can trace and return in one expression. The argument is
// evaluated first, so any setError inside it has already run when the trace line is made. Each
// traceEnter needs one matching return hook on every path, because the trace keeps a nesting depth
// for its indentation.
template <typename T>
T traceValue(const char *name, T value, int line)
{
    if (g_trace.isEnabled()) {
        g_trace.traceReturn(QStringLiteral("%1 returns %2 in %3")
                                .arg(QLatin1String(name), QString::number(static_cast<int>(value)),
                                     QString::number(line)));
    }
    return value;
}

void traceVoid(const char *name, int line)
{
    if (g_trace.isEnabled())
        g_trace.traceReturn(QStringLiteral("%1 returns in %2").arg(QLatin1String(name)).arg(line));
}

// A lone "-" is a value: standard input, where an option reads a file.
bool isKey(const QString &qsToken)
{
    return qsToken.startsWith(QLatin1Char('-')) && qsToken.size() > 1;
}

// The value of a switch: 1 for 1, yes, true and on, 0 for 0, no, false and
// off, in any letter case; -1 for anything else.
int truthValue(const QString &qsText)
{
    static const char *const ON[] = {"1", "yes", "true", "on"};
    static const char *const OFF[] = {"0", "no", "false", "off"};
    for (const char *pcWord : ON) {
        if (qsText.compare(QLatin1String(pcWord), Qt::CaseInsensitive) == 0)
            return 1;
    }
    for (const char *pcWord : OFF) {
        if (qsText.compare(QLatin1String(pcWord), Qt::CaseInsensitive) == 0)
            return 0;
    }
    return -1;
}

// A value past the one an option takes ends the run, naming the word that
// belongs to no option.
QString tooManyText(const QString &qsKey, const QString &qsExtra)
{
    return QObject::tr("ERROR: more params to %1: \"%2\" belongs to no option").arg(qsKey, qsExtra);
}

// An even run of hexadecimal digits, possibly none.
bool isHexText(const QString &qsText)
{
    // Two digits make one byte, so "abc" is refused while "0abc" passes.
    if (qsText.size() % 2 != 0)
        return false;
    for (const QChar c : qsText) {
        const char16_t u = c.unicode();
        const bool digit = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!digit)
            return false;
    }
    return true;
}

// Shared alias walk of the value rows: each alias given becomes the running
// default for the next, so the alias later in the row wins.
template <typename T, typename Getter>
int walkAliases(KQ_ARGSPARSE &parser, const QStringList &qslAliases, T running, void *target, Getter get)
{
    for (const QString &qsAlias : qslAliases) {
        T value = running;
        const int result = get(qsAlias, &value, running);
        parser.errorCode = result;
        // Absence is no failure here: the getter has then left the running default in value.
        if (result != KQ_ARGSPARSE::ARGS_OK && result != KQ_ARGSPARSE::ARGS_ABSENT)
            return result;
        running = value;
        if (target)
            *static_cast<T *>(target) = value;
    }
    return KQ_ARGSPARSE::ARGS_OK;
}

}  // namespace

KQ_ARGSPARSE::KQ_ARGSPARSE(const QStringList &qslArguments) : errorCode(ARGS_OK)
{
    traceEnter(kConstructor);
    parseArgs(qslArguments);
    traceVoid(kConstructor, __LINE__);
}

// "prog x -a 1 2 -b" gives -a the values 1 and 2, and -b an empty list. A second call adds to the
// table instead of replacing it.
void KQ_ARGSPARSE::parseArgs(const QStringList &qslArguments)
{
    traceEnter(kParseArgs);
    int i = 0;
    while (i < qslArguments.size()) {
        const QString &qsKey = qslArguments.at(i++);
        // Anything before the first key, the program path included, is dropped.
        if (!isKey(qsKey))
            continue;
        QStringList qslValues;
        // The dash test sees the raw token and trimming comes after it. "-5" therefore starts a
        // new key, while a quoted " -5" is stored as the value "-5".
        while (i < qslArguments.size() && !isKey(qslArguments.at(i)))
            qslValues.append(qslArguments.at(i++).trimmed());
        // A repeated key replaces its earlier values; the lists are not joined.
        params.insert(qsKey, qslValues);
    }
    traceVoid(kParseArgs, __LINE__);
}

bool KQ_ARGSPARSE::isEmpty()
{
    traceEnter(kIsEmpty);
    return traceValue(kIsEmpty, params.isEmpty(), __LINE__);
}

bool KQ_ARGSPARSE::exists(const QString &qsKey)
{
    traceEnter(kExists);
    return traceValue(kExists, params.contains(qsKey), __LINE__);
}

bool KQ_ARGSPARSE::removeKey(const QString &qsKey)
{
    traceEnter(kRemoveKey);
    return traceValue(kRemoveKey, params.remove(qsKey) > 0, __LINE__);
}

bool KQ_ARGSPARSE::getAloneArg(const QString &qsKey)
{
    traceEnter(kGetAloneArg);
    // Values after a switch are dropped with it.
    return traceValue(kGetAloneArg, params.remove(qsKey) > 0, __LINE__);
}

int KQ_ARGSPARSE::getFlagArg(const QString &qsKey, bool *pbValue)
{
    traceEnter(kGetFlagArg);
    const auto it = params.constFind(qsKey);
    if (it == params.constEnd())
        return traceValue(kGetFlagArg, ARGS_ABSENT, __LINE__);
    const QStringList qslValues = *it;
    params.remove(qsKey);
    if (qslValues.isEmpty()) {
        *pbValue = true;
        return traceValue(kGetFlagArg, ARGS_OK, __LINE__);
    }
    // A word after a switch is either its value or a mistake: a stray word
    // (a folder whose option was forgotten, "no" meant as off) must not
    // leave the switch on and the word unused.
    const int i32Truth = truthValue(qslValues.first());
    if (i32Truth < 0) {
        return traceValue(kGetFlagArg,
                          setError(ARGS_NO_VALUE, QObject::tr("ERROR: Invalid value \"%1\" to %2: a switch takes "
                                                              "no value or one of 1/0, yes/no, true/false, on/off")
                                                      .arg(qslValues.first(), qsKey)),
                          __LINE__);
    }
    if (qslValues.size() > 1) {
        return traceValue(kGetFlagArg, setError(ARGS_TOO_MANY, tooManyText(qsKey, qslValues.at(1))), __LINE__);
    }
    *pbValue = i32Truth == 1;
    return traceValue(kGetFlagArg, ARGS_OK, __LINE__);
}

// An absent key leaves the output, the error code and the error text untouched. A null output
// pointer still consumes the option.
int KQ_ARGSPARSE::getArgStringList(const QString &qsKey, QStringList *pqslValue)
{
    traceEnter(kGetArgStringList);
    const auto it = params.constFind(qsKey);
    if (it == params.constEnd())
        return traceValue(kGetArgStringList, ARGS_ABSENT, __LINE__);
    if (it->isEmpty()) {
        // The key stays, so that a caller can still tell it was given.
        if (pqslValue)
            pqslValue->clear();
        return traceValue(kGetArgStringList,
                          setError(ARGS_NO_VALUE, QObject::tr("ERROR: %1 need more params").arg(qsKey)),
                          __LINE__);
    }
    // The copy must come before the removal, which invalidates the iterator.
    if (pqslValue)
        *pqslValue = *it;
    params.remove(qsKey);
    return traceValue(kGetArgStringList, ARGS_OK, __LINE__);
}

int KQ_ARGSPARSE::getArgStringList(const QString &qsKey, QStringList *pqslValue, const QStringList &qslDefault)
{
    traceEnter(kGetArgStringList);
    const int result = getArgStringList(qsKey, pqslValue);
    // The default stands in for a missing key only; a key given without values is still reported
    // as an error.
    if (result != ARGS_ABSENT)
        return traceValue(kGetArgStringList, result, __LINE__);
    if (pqslValue)
        *pqslValue = qslDefault;
    return traceValue(kGetArgStringList, ARGS_OK, __LINE__);
}

int KQ_ARGSPARSE::getArgString(const QString &qsKey, QString *pqsValue, const QString &qsDefault)
{
    traceEnter(kGetArgString);
    if (pqsValue)
        *pqsValue = qsDefault;
    QStringList qslValues;
    const int result = getArgStringList(qsKey, &qslValues);
    if (result != ARGS_OK)
        return traceValue(kGetArgString, result, __LINE__);
    if (qslValues.size() > 1) {
        return traceValue(kGetArgString,
                          setError(ARGS_TOO_MANY, tooManyText(qsKey, qslValues.at(1))),
                          __LINE__);
    }
    if (pqsValue)
        *pqsValue = qslValues.first();
    return traceValue(kGetArgString, ARGS_OK, __LINE__);
}

// The value text of a number option; empty when the option is absent.
int KQ_ARGSPARSE::numberText(const QString &qsKey, bool bPrefixMatch, QString *pqsText)
{
    pqsText->clear();
    if (!bPrefixMatch) {
        const int result = getArgString(qsKey, pqsText, QString());
        // Absence becomes success with empty text, which getArgNumber takes as "keep the default".
        return result == ARGS_ABSENT ? ARGS_OK : result;
    }
    // Glued form such as -D12: the value is the tail of the key.
    for (auto it = params.begin(); it != params.end(); ++it) {
        if (it.key().contains(qsKey)) {
            *pqsText = it.key().right(it.key().size() - qsKey.size());
            // Erasing invalidates the iterator, so the loop has to end here. Values that followed
            // the glued key go with it.
            params.erase(it);
            break;
        }
    }
    return ARGS_OK;
}

// Base 0 lets Qt choose by prefix: "0x10" is 16 and "010" is 8. "4K" becomes 4 * 1024 = 4096. K
// and M are not hexadecimal digits, so they can be told apart from the number in base 16 too.
int KQ_ARGSPARSE::parseNumber(const QString &qsKey, QString qsText, int i32Base, bool bSigned,
                              uint32_t *pu32Value)
{
    uint32_t u32Multiplier = 1;
    if (qsText.contains(QLatin1Char('M'))) {
        qsText.remove(QLatin1Char('M'));
        u32Multiplier = MULTIPLIER_M;
    }
    if (qsText.contains(QLatin1Char('K'))) {
        qsText.remove(QLatin1Char('K'));
        u32Multiplier = MULTIPLIER_K;
    }
    bool bValid = false;
    // A negative number is carried as its two's complement bits, and the multiplication keeps it
    // correct: "-2K" is 0xFFFFFFFE * 1024, which wraps to 0xFFFFF800, or -2048.
    const uint32_t u32Number = bSigned ? static_cast<uint32_t>(qsText.toInt(&bValid, i32Base))
                                       : qsText.toUInt(&bValid, i32Base);
    if (!bValid) {
        setError(ARGS_TOO_MANY, QObject::tr("ERROR: Invalid param to %1").arg(qsKey));
        return ARGS_NO_VALUE;
    }
    // Unsigned arithmetic: an oversized product wraps to 32 bits without notice.
    *pu32Value = u32Number * u32Multiplier;
    return ARGS_OK;
}

int KQ_ARGSPARSE::getArgNumber(const char *pcTraceName, const QString &qsKey, uint32_t *pu32Value,
                               uint32_t u32Default, int i32Base, bool bPrefixMatch, bool bSigned)
{
    traceEnter(pcTraceName);
    // Tested before the lookup, so a call without an output leaves the option in the table.
    if (!pu32Value)
        return traceValue(pcTraceName, ARGS_INVALID, __LINE__);
    *pu32Value = u32Default;
    QString qsText;
    int result = numberText(qsKey, bPrefixMatch, &qsText);
    if (result != ARGS_OK || qsText.isEmpty())
        return traceValue(pcTraceName, result, __LINE__);
    uint32_t u32Value = 0;
    result = parseNumber(qsKey, qsText, i32Base, bSigned, &u32Value);
    // Text that does not parse leaves the default in place, although the option has already been
    // consumed.
    if (result == ARGS_OK)
        *pu32Value = u32Value;
    return traceValue(pcTraceName, result, __LINE__);
}

int KQ_ARGSPARSE::getArgUint32(const QString &qsKey, uint32_t *pu32Value, uint32_t u32Default, int i32Base,
                               bool bPrefixMatch)
{
    return getArgNumber(kGetArgUint32, qsKey, pu32Value, u32Default, i32Base, bPrefixMatch, false);
}

int KQ_ARGSPARSE::getArgInt32(const QString &qsKey, int32_t *pi32Value, int32_t i32Default, int i32Base,
                              bool bPrefixMatch)
{
    // The signed value travels as its 32 bits.
    uint32_t u32Value = 0;
    // A null output is passed on as null, so that getArgNumber alone decides how to refuse it.
    const int result = getArgNumber(kGetArgInt32, qsKey, pi32Value ? &u32Value : nullptr,
                                    static_cast<uint32_t>(i32Default), i32Base, bPrefixMatch, true);
    // Right on failure too, because u32Value then holds the default.
    if (pi32Value)
        *pi32Value = static_cast<int32_t>(u32Value);
    return result;
}

// Keys come in hash order, not command-line order, and without their values. Call it after all the
// getters, since each answered option shortens the list.
QStringList KQ_ARGSPARSE::getUnparsedArgs()
{
    traceEnter(kGetUnparsedArgs);
    const QStringList qslKeys = params.keys();
    if (g_trace.isEnabled())
        g_trace.traceReturn(QStringLiteral("%1 returns var in %2").arg(QLatin1String(kGetUnparsedArgs)).arg(__LINE__));
    return qslKeys;
}

// Rows before the failing one have already written their targets and used up their options; rows
// after it are not looked at.
int KQ_ARGSPARSE::getArgs(QVector<KQ_ARGSPARSE_ITEM> &qvItems)
{
    for (const KQ_ARGSPARSE_ITEM &item : qvItems) {
        const int result = getArgsRow(item);
        if (result != ARGS_OK)
            return result;
    }
    return ARGS_OK;
}

int KQ_ARGSPARSE::getArgsRow(const KQ_ARGSPARSE_ITEM &item)
{
    const QStringList qslAliases = item.name.split(QLatin1Char(','), Qt::KeepEmptyParts);
    const QString &qsType = item.type;
    if (qsType == QLatin1String("string")) {
        return walkAliases<QString>(*this, qslAliases, item.defaultValue.toString(), item.target,
                                    [this](const QString &k, QString *v, const QString &d) {
                                        return getArgString(k, v, d);
                                    });
    }
    if (qsType == QLatin1String("hex"))
        return getHexRow(qslAliases, item);
    if (qsType == QLatin1String("stringlist")) {
        return walkAliases<QStringList>(*this, qslAliases, item.defaultValue.toStringList(), item.target,
                                        [this](const QString &k, QStringList *v, const QStringList &d) {
                                            return getArgStringList(k, v, d);
                                        });
    }
    if (qsType == QLatin1String("bool")) {
        bool bValue = false;
        for (const QString &qsAlias : qslAliases) {
            const int result = getFlagArg(qsAlias, &bValue);
            if (result != ARGS_OK && result != ARGS_ABSENT) {
                errorCode = result;
                return result;
            }
            if (item.target)
                *static_cast<bool *>(item.target) = bValue;
        }
        return ARGS_OK;
    }
    if (qsType == QLatin1String("uint32") || qsType == QLatin1String("uint32_special")) {
        const bool bPrefixMatch = qsType == QLatin1String("uint32_special");
        return walkAliases<uint32_t>(*this, qslAliases, item.defaultValue.toUInt(), item.target,
                                     [this, bPrefixMatch](const QString &k, uint32_t *v, uint32_t d) {
                                         return getArgUint32(k, v, d, 0, bPrefixMatch);
                                     });
    }
    if (qsType == QLatin1String("int32")) {
        return walkAliases<int32_t>(*this, qslAliases, item.defaultValue.toInt(), item.target,
                                    [this](const QString &k, int32_t *v, int32_t d) {
                                        return getArgInt32(k, v, d, 0, false);
                                    });
    }
    // Unknown type names are skipped silently.
    return ARGS_OK;
}

int KQ_ARGSPARSE::getHexRow(const QStringList &qslAliases, const KQ_ARGSPARSE_ITEM &item)
{
    QByteArray running = item.defaultValue.toByteArray();
    for (const QString &qsAlias : qslAliases) {
        QString qsText;
        // The running bytes go in as hex text, so default and given value take the same path:
        // bytes 0A FF become "0aff", pass the check and decode to the same bytes.
        const int result = getArgString(qsAlias, &qsText, QString::fromLatin1(running.toHex()));
        errorCode = result;
        if (result != ARGS_OK && result != ARGS_ABSENT)
            return result;
        // Checked beforehand because QByteArray::fromHex skips invalid characters instead of
        // reporting them. Empty text passes and gives an empty array.
        if (!isHexText(qsText)) {
            setErrorText(QObject::tr("ERROR: Invalid value [%1] to [%2] ").arg(qsText, qsAlias));
            return ARGS_INVALID;
        }
        running = QByteArray::fromHex(qsText.toUtf8());
        if (item.target)
            *static_cast<QByteArray *>(item.target) = running;
    }
    return ARGS_OK;
}

const QString &KQ_ARGSPARSE::errorText() const
{
    return qsErrorText;
}

// Returns the code so that a getter can record and return an error in one expression. Later
// successes do not clear the text, so it means something only after a failing result.
int KQ_ARGSPARSE::setError(int code, const QString &qsText)
{
    errorCode = code;
    qsErrorText = qsText;
    return code;
}

void KQ_ARGSPARSE::setErrorText(const QString &qsText)
{
    qsErrorText = qsText;
}
