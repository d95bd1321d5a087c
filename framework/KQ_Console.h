// Console application frame: owns the event loop, runs the tool's run() once the
// loop has started and ends the loop with its result; console output, version
// banner and translations.
#ifndef KQ_CONSOLE_H
#define KQ_CONSOLE_H

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTranslator>
#include <QVector>

#include "kq_common.h"
#include "kq_serviceclient.h"

class KQ_Console : public QCoreApplication, public kq_common
{
    Q_OBJECT

public:
    // argc is kept by reference by QCoreApplication: it must outlive the object.
    KQ_Console(int &argc, char **argv);
    ~KQ_Console() override;

    virtual void retranslate();
    virtual void installTranslators();
    virtual void removeTranslators();
    virtual void beforeRun();
    virtual void runAndExit();
    // The tool's work; its result becomes the process exit status.
    virtual int run();

    // Creates the per-run temporary directory at qsTempDirPath. Only a directory
    // made here is removed when the frame goes away.
    bool createTempDir();

signals:
    void sendOutputMessage(QString qsMessage);
    void exitWithCode(int code);

public slots:
    void showVersionInfo(QString qsProductName, QString qsCopyRightText, QString qsProductDescription = QString(),
                         QString qsDate = QString("%1").arg(__DATE__),
                         QString qsTime = QString("%1").arg(__TIME__));
    void sendOutputLineMessage(QString qsMessage);

private slots:
    void showOutputMessage(QString qsMessage);
    void exitWithCodeSlot(int code);

protected:
    kq_serviceClient serviceClient;
    QThread workerThread;
    QStringList qslArgv;
    QStringList qslArguments;
    QString qsTempDirPath;
    bool tempDirPreexisting;
    QVector<QTranslator *> qvTranslators;
    QStringList qslTranslationFiles;

private:
    void startUp();
    void deleteTranslators();

    bool bTempDirCreated;
};

#endif
