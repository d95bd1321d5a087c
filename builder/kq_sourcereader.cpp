#include "kq_sourcereader.h"

#include <QFile>
#include <cstring>

#include "fat.h"

#ifdef _WIN32
#include <QDateTime>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// An open source file.
struct KQ_SourceReader::Handle {
#ifdef _WIN32
    std::unique_ptr<QFile> file;
    bool isOpen() const { return file != nullptr; }
    void close() { file.reset(); }
#else
    int i32Fd = -1;
    bool isOpen() const { return i32Fd >= 0; }
    void close()
    {
        if (i32Fd >= 0)
            ::close(i32Fd);
        i32Fd = -1;
    }
#endif
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { close(); }
    void take(Handle &other)
    {
        close();
#ifdef _WIN32
        file = std::move(other.file);
#else
        i32Fd = other.i32Fd;
        other.i32Fd = -1;
#endif
    }
};

// One piece of a file on its way to the copy. A file's first slot says
// whether it opened and what it was then; its last slot (or the slot of a
// failure) carries the open file, which the copy examines once more after
// the last piece is in the image. A small piece stays in the slot's own
// buffer; a larger one borrows one of the few large buffers, so that a large
// file cycles through little memory (which stays in the processor's cache).
struct KQ_SourceReader::Slot {
    std::unique_ptr<char[]> small{new char[SMALL_PIECE_BYTES + MAX_SECTOR_SIZE]};
    char *data = nullptr;  // the small buffer or the large one it holds
    int i32Large = -1;
    bool bFirst = false;
    bool bOpenFailed = false;
    bool bReadFailed = false;
    uint32_t u32Bytes = 0;
    qint64 i64Size = 0;
    qint64 i64Modified = 0;
    qint32 i32Nanoseconds = 0;
    Handle handle;
};

// The reading thread's way into the files: where the system allows it, a
// file is opened relative to its directory, which stays open while files of
// that directory follow each other.
struct KQ_SourceOpener {
#ifndef _WIN32
    int i32DirectoryFd = -1;
    QByteArray directoryPath;
    ~KQ_SourceOpener()
    {
        if (i32DirectoryFd >= 0)
            ::close(i32DirectoryFd);
    }
#endif
};

namespace {

#ifdef _WIN32

bool openFile(KQ_SourceOpener &, const QString &qsPath, std::unique_ptr<QFile> *pFile)
{
    std::unique_ptr<QFile> file(new QFile(qsPath));
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    *pFile = std::move(file);
    return true;
}

qint64 readSome(QFile &file, char *pData, qint64 i64Count)
{
    return file.read(pData, i64Count);
}

bool examine(QFile &file, qint64 *pi64Size, qint64 *pi64Modified, qint32 *pi32Nanoseconds)
{
    const qint64 i64Ms = file.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
    *pi64Size = file.size();
    *pi64Modified = i64Ms / 1000 - (i64Ms % 1000 < 0 ? 1 : 0);
    *pi32Nanoseconds = static_cast<qint32>(i64Ms - *pi64Modified * 1000) * 1000000;
    return true;
}

#else

int openFile(KQ_SourceOpener &opener, const QString &qsPath)
{
    const QByteArray path = QFile::encodeName(qsPath);
    const int i32Slash = path.lastIndexOf('/');
    // Not blocking: a pipe put in a file's place must not stall the build
    // (it is refused); regular files read the same either way.
    const int i32Flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (i32Slash >= 0) {
        const int i32Length = i32Slash == 0 ? 1 : i32Slash;
        if (opener.i32DirectoryFd < 0 || opener.directoryPath.size() != i32Length ||
            memcmp(opener.directoryPath.constData(), path.constData(), static_cast<size_t>(i32Length)) != 0) {
            if (opener.i32DirectoryFd >= 0)
                ::close(opener.i32DirectoryFd);
            opener.directoryPath = path.left(i32Length);
            opener.i32DirectoryFd = ::open(opener.directoryPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    // A directory that may be searched but not read cannot be opened itself;
    // its files still open by their full path.
    if (i32Slash >= 0 && opener.i32DirectoryFd >= 0)
        return ::openat(opener.i32DirectoryFd, path.constData() + i32Slash + 1, i32Flags);
    return ::open(path.constData(), i32Flags);
}

qint64 readSome(int i32Fd, char *pData, qint64 i64Count)
{
    for (;;) {
        const ssize_t n = ::read(i32Fd, pData, static_cast<size_t>(i64Count));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// The open file's status, asked for the way the walk asked for the entry's
// (relative to a directory), so that both answers compare alike whatever
// stands between the program and the system (a library that shifts times).
int statusOf(int i32Fd, struct stat *pStatus)
{
#ifdef AT_EMPTY_PATH
    return ::fstatat(i32Fd, "", pStatus, AT_EMPTY_PATH);
#else
    return ::fstat(i32Fd, pStatus);
#endif
}

// The open file's size and time; false for anything but a regular file.
bool examine(int i32Fd, qint64 *pi64Size, qint64 *pi64Modified, qint32 *pi32Nanoseconds)
{
    struct stat status;
    if (statusOf(i32Fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    *pi64Size = status.st_size;
    *pi64Modified = status.st_mtim.tv_sec;
    *pi32Nanoseconds = static_cast<qint32>(status.st_mtim.tv_nsec);
    return true;
}

#endif

}  // namespace

KQ_SourceReader::KQ_SourceReader() : ring(new Slot[RING_PIECES]), i32Slots(RING_PIECES)
{
    for (int i = 0; i < LARGE_BUFFERS; ++i)
        largeFree[i] = i;
}

KQ_SourceReader::~KQ_SourceReader()
{
    stop();
}

void KQ_SourceReader::start(QVector<Job> newJobs)
{
    stop();
    jobs = std::move(newJobs);
    aStopping = false;
    bDone = false;
    thread = std::thread([this] { run(); });
}

void KQ_SourceReader::stop()
{
    if (thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            aStopping = true;
        }
        slotFreed.notify_all();
        thread.join();
    }
    // Nothing reads now: whatever was read ahead goes.
    for (int i = 0; i < i32Slots; ++i) {
        ring[i].handle.close();
        ring[i].i32Large = -1;
    }
    for (int i = 0; i < LARGE_BUFFERS; ++i)
        largeFree[i] = i;
    i32LargeFree = LARGE_BUFFERS;
    bLargeWaiting = false;
    bCurrentOpen = false;
    bTaken = false;
    i32Producer = 0;
    i32Consumer = 0;
    aFilled = 0;
    aProducerWaiting = false;
    aConsumerWaiting = false;
    jobs.clear();
}

void KQ_SourceReader::run()
{
    KQ_SourceOpener opener;
    for (const Job &job : qAsConst(jobs)) {
        if (!readJob(opener, job))
            break;
    }
    std::lock_guard<std::mutex> lock(mutex);
    bDone = true;
    slotFilled.notify_all();
}

bool KQ_SourceReader::readJob(KQ_SourceOpener &opener, const Job &job)
{
    Slot *slot = freeSlot();
    if (!slot)
        return false;
    slot->bFirst = true;
    slot->bOpenFailed = false;
    slot->bReadFailed = false;
    slot->u32Bytes = 0;
    Handle handle;
#ifdef _WIN32
    if (!openFile(opener, job.qsPath, &handle.file)) {
        slot->bOpenFailed = true;
        publish();
        return true;
    }
    QFile &file = *handle.file;
#else
    handle.i32Fd = openFile(opener, job.qsPath);
    if (handle.i32Fd < 0) {
        slot->bOpenFailed = true;
        publish();
        return true;
    }
    const int file = handle.i32Fd;
#endif
    // A small file the walk examined is read whole at once, asking for a
    // byte more than it had: getting exactly its size back means it still
    // ends there, and the walk's look at it stands for one at the open. Any
    // other answer (or a larger file) has the open file examined, which also
    // refuses what is no regular file.
    qint64 i64Have = 0;
    bool bKnown = false;
    if (job.bExamined && job.i64Size > 0 && job.i64Size < PIECE_BYTES) {
        if (!makeRoom(slot, job.i64Size + 1, 0))
            return false;
        const qint64 n = readSome(file, slot->data, job.i64Size + 1);
        if (n == job.i64Size) {
            bKnown = true;
            slot->i64Size = job.i64Size;
            slot->i64Modified = job.i64Modified;
            slot->i32Nanoseconds = job.i32Nanoseconds;
        }
        i64Have = qMax<qint64>(n, 0);
    }
    if (!bKnown && !examine(file, &slot->i64Size, &slot->i64Modified, &slot->i32Nanoseconds)) {
        slot->bOpenFailed = true;
        publish();
        return true;
    }
    // The pieces, split as the copy asks for them.
    qint64 i64Remaining = slot->i64Size;
    if (i64Remaining == 0) {
        slot->handle.take(handle);
        publish();
        return true;
    }
    for (;;) {
        const qint64 i64Piece = qMin<qint64>(i64Remaining, PIECE_BYTES);
        if (!makeRoom(slot, i64Piece, qMin(i64Have, i64Piece)))
            return false;
        while (i64Have < i64Piece) {
            const qint64 n = readSome(file, slot->data + i64Have, i64Piece - i64Have);
            if (n <= 0)
                break;
            i64Have += n;
        }
        i64Remaining -= i64Piece;
        const bool bFailed = i64Have < i64Piece;
        slot->bReadFailed = bFailed;
        slot->u32Bytes = bFailed ? 0 : static_cast<uint32_t>(i64Piece);
        if (bFailed || i64Remaining == 0) {
            slot->handle.take(handle);
            publish();
            return true;
        }
        publish();
        slot = freeSlot();
        if (!slot)
            return false;
        slot->bFirst = false;
        slot->bOpenFailed = false;
        slot->bReadFailed = false;
        i64Have = 0;
    }
}

KQ_SourceReader::Slot *KQ_SourceReader::freeSlot()
{
    if (aStopping.load(std::memory_order_relaxed))
        return nullptr;
    // A full ring is refilled once the copy has taken half of it: the two
    // threads then take turns in batches rather than for every piece. The
    // waiting flag is raised before the count is looked at again, and the
    // copy lowers the count before it looks at the flag: one of the two
    // sees the other.
    if (aFilled.load() == i32Slots) {
        std::unique_lock<std::mutex> lock(mutex);
        aProducerWaiting = true;
        while (!aStopping && aFilled.load() > i32Slots / 2)
            slotFreed.wait(lock);
        aProducerWaiting = false;
        if (aStopping)
            return nullptr;
    }
    Slot *slot = &ring[i32Producer];
    // The copy is done with the file this slot held last: it is closed here,
    // off the copy's thread.
    slot->handle.close();
    slot->data = slot->small.get();
    return slot;
}

bool KQ_SourceReader::makeRoom(Slot *slot, qint64 i64Bytes, qint64 i64Keep)
{
    if (i64Bytes <= SMALL_PIECE_BYTES || slot->i32Large >= 0)
        return true;
    std::unique_lock<std::mutex> lock(mutex);
    while (!aStopping && i32LargeFree == 0) {
        bLargeWaiting = true;
        slotFreed.wait(lock);
    }
    if (aStopping)
        return false;
    const int i32Large = largeFree[--i32LargeFree];
    lock.unlock();
    // Only this thread makes the large buffers, the first time each is lent.
    if (!large[i32Large])
        large[i32Large].reset(new char[PIECE_BYTES + MAX_SECTOR_SIZE]);
    slot->i32Large = i32Large;
    std::memcpy(large[i32Large].get(), slot->data, static_cast<size_t>(i64Keep));
    slot->data = large[i32Large].get();
    return true;
}

void KQ_SourceReader::publish()
{
    i32Producer = (i32Producer + 1) % i32Slots;
    aFilled.fetch_add(1);
    if (aConsumerWaiting.load()) {
        std::lock_guard<std::mutex> lock(mutex);
        slotFilled.notify_one();
    }
}

KQ_SourceReader::Slot *KQ_SourceReader::takeSlot()
{
    releaseSlot();
    if (aFilled.load() == 0) {
        std::unique_lock<std::mutex> lock(mutex);
        aConsumerWaiting = true;
        while (aFilled.load() == 0 && !bDone && thread.joinable())
            slotFilled.wait(lock);
        aConsumerWaiting = false;
        // More taken than there were jobs: nothing to read.
        if (aFilled.load() == 0)
            return nullptr;
    }
    bTaken = true;
    return &ring[i32Consumer];
}

void KQ_SourceReader::releaseSlot()
{
    if (!bTaken)
        return;
    Slot &slot = ring[i32Consumer];
    if (slot.i32Large >= 0) {
        std::lock_guard<std::mutex> lock(mutex);
        largeFree[i32LargeFree++] = slot.i32Large;
        slot.i32Large = -1;
        if (bLargeWaiting) {
            bLargeWaiting = false;
            slotFreed.notify_one();
        }
    }
    bTaken = false;
    i32Consumer = (i32Consumer + 1) % i32Slots;
    if (aFilled.fetch_sub(1) - 1 <= i32Slots / 2 && aProducerWaiting.load()) {
        std::lock_guard<std::mutex> lock(mutex);
        slotFreed.notify_one();
    }
}

bool KQ_SourceReader::openNext()
{
    closeFile();
    // The pieces of the file before are all taken (the copy took its whole
    // size), so the next slot is this file's first.
    const Slot *slot = takeSlot();
    if (!slot)
        return false;
    bCurrentOpen = !slot->bOpenFailed;
    i64CurrentSize = slot->i64Size;
    i64CurrentModified = slot->i64Modified;
    i32CurrentNanoseconds = slot->i32Nanoseconds;
    bFirstPiece = true;
    if (!bCurrentOpen)
        releaseSlot();
    return bCurrentOpen;
}

qint64 KQ_SourceReader::size() const
{
    return i64CurrentSize;
}

qint64 KQ_SourceReader::modifiedTime() const
{
    return i64CurrentModified;
}

int KQ_SourceReader::modifiedMilliseconds() const
{
    return i32CurrentNanoseconds / 1000000;
}

char *KQ_SourceReader::nextPiece(uint32_t u32Count)
{
    Slot *slot = bFirstPiece ? &ring[i32Consumer] : takeSlot();
    bFirstPiece = false;
    if (!slot || slot->bReadFailed || slot->u32Bytes != u32Count)
        return nullptr;
    return slot->data;
}

bool KQ_SourceReader::changedSinceOpened()
{
    // The last piece is in the image: the open file came with its slot.
    if (!bTaken || !ring[i32Consumer].handle.isOpen())
        return false;
    const Handle &handle = ring[i32Consumer].handle;
#ifdef _WIN32
    qint64 i64Size = 0;
    qint64 i64Modified = 0;
    qint32 i32Nanoseconds = 0;
    if (!examine(*handle.file, &i64Size, &i64Modified, &i32Nanoseconds))
        return false;
    // The times Windows gives through Qt are whole milliseconds.
    return i64Size != i64CurrentSize || i64Modified != i64CurrentModified ||
           i32Nanoseconds / 1000000 != i32CurrentNanoseconds / 1000000;
#else
    struct stat status;
    if (statusOf(handle.i32Fd, &status) != 0)
        return false;
    return status.st_size != i64CurrentSize || status.st_mtim.tv_sec != i64CurrentModified ||
           status.st_mtim.tv_nsec != i32CurrentNanoseconds;
#endif
}

void KQ_SourceReader::closeFile()
{
    // The file stays open in its slot until the reading thread fills that
    // slot again.
    releaseSlot();
    bCurrentOpen = false;
}
