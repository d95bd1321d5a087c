// Typed command-line option parser. Options that are answered are taken out of
// the table, so what is left at the end is what nobody asked for.
#ifndef KQ_ARGSPARSE_H
#define KQ_ARGSPARSE_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <cstdint>

// One declared option for KQ_ARGSPARSE::getArgs.
struct KQ_ARGSPARSE_ITEM
{
    QString name;          // key, or aliases separated by ","
    QString type;          // "string", "hex", "stringlist", "bool", "uint32", "int32", "uint32_special"
    void *target = nullptr;  // caller's variable of the type's kind; null fetches and checks only
    QVariant defaultValue;
};

class KQ_ARGSPARSE
{
public:
    // Result codes.
    static const int ARGS_OK = 0;
    static const int ARGS_INVALID = -1;
    static const int ARGS_ABSENT = -19;
    static const int ARGS_NO_VALUE = -20;
    static const int ARGS_TOO_MANY = -23;

    explicit KQ_ARGSPARSE(const QStringList &qslArguments);

    void parseArgs(const QStringList &qslArguments);
    bool isEmpty();
    bool exists(const QString &qsKey);
    bool removeKey(const QString &qsKey);
    bool getAloneArg(const QString &qsKey);
    // A switch that may carry one value: absent -19 (value untouched); alone,
    // or with 1/yes/true/on in any case, true; with 0/no/false/off false;
    // any other value -20, a second value -23, each with its text recorded.
    int getFlagArg(const QString &qsKey, bool *pbValue);
    int getArgStringList(const QString &qsKey, QStringList *pqslValue);
    int getArgStringList(const QString &qsKey, QStringList *pqslValue, const QStringList &qslDefault);
    int getArgString(const QString &qsKey, QString *pqsValue, const QString &qsDefault = QString());
    int getArgUint32(const QString &qsKey, uint32_t *pu32Value, uint32_t u32Default = 0, int i32Base = 0,
                     bool bPrefixMatch = false);
    int getArgInt32(const QString &qsKey, int32_t *pi32Value, int32_t i32Default = 0, int i32Base = 0,
                    bool bPrefixMatch = false);
    QStringList getUnparsedArgs();
    int getArgs(QVector<KQ_ARGSPARSE_ITEM> &qvItems);

    const QString &errorText() const;
    int setError(int code, const QString &qsText);
    void setErrorText(const QString &qsText);

    // Last recorded code; getArgs also leaves each getter's result here.
    int errorCode;

private:
    int numberText(const QString &qsKey, bool bPrefixMatch, QString *pqsText);
    int parseNumber(const QString &qsKey, QString qsText, int i32Base, bool bSigned, uint32_t *pu32Value);
    // getArgUint32 and getArgInt32, the value as its 32 bits; pcTraceName
    // names the caller in the trace.
    int getArgNumber(const char *pcTraceName, const QString &qsKey, uint32_t *pu32Value, uint32_t u32Default,
                     int i32Base, bool bPrefixMatch, bool bSigned);
    int getArgsRow(const KQ_ARGSPARSE_ITEM &item);
    int getHexRow(const QStringList &qslAliases, const KQ_ARGSPARSE_ITEM &item);

    QString qsErrorText;
    QHash<QString, QStringList> params;
};

#endif
