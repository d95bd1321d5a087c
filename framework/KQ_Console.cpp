#include "KQ_Console.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>

#include "kq_platform.h"

// The catalogue is compiled into a static library, whose resources Qt only
// sees once they are registered by hand.
static void kq_initFrameworkResources()
{
    static const bool bDone = [] {
        Q_INIT_RESOURCE(framework);
        return true;
    }();
    (void)bDone;
}

namespace {

const char kChineseCatalogue[] = ":/qm/framework_chinese.qm";

QString chooseTempDirPath()
{
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(static_cast<uint>(QDateTime::currentMSecsSinceEpoch() & 0xFFFFFFFFu));
    const int number = qrand();
    QT_WARNING_POP
    return QString("%1/%2/").arg(QDir::tempPath()).arg(number);
}

}  // namespace

KQ_Console::KQ_Console(int &argc, char **argv)
    : QCoreApplication(argc, argv), tempDirPreexisting(false), bTempDirCreated(false)
{
    qslArguments = QCoreApplication::arguments();
    kq_attach_parent_console();
    for (int i = 0; i < argc; ++i)
        qslArgv.append(QString::fromLocal8Bit(argv[i]));
    qsTempDirPath = chooseTempDirPath();
    tempDirPreexisting = QFileInfo::exists(qsTempDirPath);

    // Queued, so that another thread may end the program through the signal.
    connect(this, &KQ_Console::exitWithCode, this, &KQ_Console::exitWithCodeSlot, Qt::QueuedConnection);
    // Runs only once exec() has entered the event loop.
    QMetaObject::invokeMethod(this, [this] { startUp(); }, Qt::QueuedConnection);

    kq_initFrameworkResources();
    qslTranslationFiles.append(QString::fromLatin1(kChineseCatalogue));
    // Still a KQ_Console here, so these are the frame's own implementations.
    if (QLocale().language() == QLocale::Chinese)
        installTranslators();
    else
        removeTranslators();

    serviceClient.moveToThread(&workerThread);
    workerThread.start(QThread::InheritPriority);
}

KQ_Console::~KQ_Console()
{
    // A directory that someone else put at the path is not ours to remove.
    if (bTempDirCreated && !tempDirPreexisting && !qsTempDirPath.isEmpty() && QFileInfo::exists(qsTempDirPath))
        QDir(qsTempDirPath).removeRecursively();
    workerThread.quit();
    workerThread.wait();
    deleteTranslators();
}

bool KQ_Console::createTempDir()
{
    if (QFileInfo::exists(qsTempDirPath))
        return QFileInfo(qsTempDirPath).isDir();
    if (!QDir().mkpath(qsTempDirPath))
        return false;
    bTempDirCreated = true;
    return true;
}

void KQ_Console::startUp()
{
    connect(this, &KQ_Console::sendOutputMessage, this, &KQ_Console::showOutputMessage, Qt::AutoConnection);
    beforeRun();
    runAndExit();
}

void KQ_Console::retranslate()
{
}

void KQ_Console::deleteTranslators()
{
    for (QTranslator *translator : qAsConst(qvTranslators)) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    qvTranslators.clear();
}

void KQ_Console::installTranslators()
{
    deleteTranslators();
    for (const QString &qsPath : qAsConst(qslTranslationFiles)) {
        QTranslator *translator = new QTranslator();
        // A catalogue that fails to load is installed all the same and
        // simply translates nothing.
        (void)translator->load(qsPath, QString(), QString(), QString());
        QCoreApplication::installTranslator(translator);
        qvTranslators.append(translator);
    }
    retranslate();
}

void KQ_Console::removeTranslators()
{
    deleteTranslators();
    retranslate();
}

void KQ_Console::beforeRun()
{
}

void KQ_Console::runAndExit()
{
    QCoreApplication::exit(run());
}

int KQ_Console::run()
{
    // A tool that forgot to override run() ends with this distinct code.
    return -30;
}

void KQ_Console::exitWithCodeSlot(int code)
{
    QCoreApplication::exit(code);
}
