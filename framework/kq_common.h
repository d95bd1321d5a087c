// Common bases shared by the framework's tool classes.
#ifndef KQ_COMMON_H
#define KQ_COMMON_H

#include <QString>

// The last result of an object: a code (0 is success) and the text a user sees.
struct kq_error
{
    int errorCode = 0;
    QString errorText;
};

// Common base of the framework's tool classes; carries no virtual table so that
// it can sit beside a QObject base.
class kq_common : public kq_error
{
};

#endif
