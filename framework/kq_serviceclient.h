// The framework's online service client. It lives on the frame's worker thread;
// this program sends it no requests, so it only keeps that thread's loop company.
#ifndef KQ_SERVICECLIENT_H
#define KQ_SERVICECLIENT_H

#include <QObject>

class kq_serviceClient : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
};

#endif
