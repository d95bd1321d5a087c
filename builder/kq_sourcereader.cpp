#include "kq_sourcereader.h"

#include <QFile>
#include <cstring>

#include "fat.h"
#include "kq_source_os.h"
#include "kq_uring.h"

// An open source file.
struct KQ_SourceReader::Handle {
    kq_source_file file = KQ_SOURCE_NONE;
    Handle() = default;
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { close(); }
    bool isOpen() const { return file != KQ_SOURCE_NONE; }
    void close()
    {
        kq_source_close(file);
        file = KQ_SOURCE_NONE;
    }
    void take(Handle &other)
    {
        close();
        file = other.file;
        other.file = KQ_SOURCE_NONE;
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

    // Makes this slot the first of a file, nothing known of it yet.
    void startFile()
    {
        bFirst = true;
        bOpenFailed = false;
        bReadFailed = false;
        u32Bytes = 0;
    }
    // The file is as the walk found it: its size and time are the walk's.
    void takeWalkState(const Job &job)
    {
        i64Size = job.i64Size;
        i64Modified = job.i64Modified;
        i32Nanoseconds = job.i32Nanoseconds;
    }
};

KQ_SourceReader::Slot &KQ_SourceReader::slotAt(int i) const
{
    return ring[static_cast<size_t>(i)];
}

namespace {

// The open file's size and time, asked for the way the walk asked for the
// entry's; false for anything but a regular file.
bool examine(kq_source_file file, qint64 *pi64Size, qint64 *pi64Modified, qint32 *pi32Nanoseconds)
{
    KQ_SourceStatus status;
    if (!kq_source_examine(file, true, &status) || status.kind != KQ_SourceKind::File)
        return false;
    *pi64Size = status.i64Size;
    *pi64Modified = status.i64Modified;
    *pi32Nanoseconds = status.i32Nanoseconds;
    return true;
}

#ifdef KQ_SOURCE_TEST_HOOKS
// Whether readers started from now on read small files in batches.
bool g_bBatches = true;
#else
constexpr bool g_bBatches = true;
#endif

}  // namespace

#ifdef KQ_SOURCE_TEST_HOOKS
void KQ_SourceReader::setBatches(bool bAllowed)
{
    g_bBatches = bAllowed;
}
#endif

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
    const int i32Count = newJobs.size();
    start(i32Count, [listed = std::move(newJobs)](int i) { return listed.at(i); });
}

void KQ_SourceReader::start(int i32Count, std::function<Job(int)> newJobAt)
{
    stop();
    i32Jobs = i32Count;
    jobAt = std::move(newJobAt);
    for (int k = 0; k < JOB_WINDOW; ++k)
        windowIndex[k] = -1;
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
        slotAt(i).handle.close();
        slotAt(i).i32Large = -1;
    }
    for (int i = 0; i < LARGE_BUFFERS; ++i)
        largeFree[i] = i;
    i32LargeFree = LARGE_BUFFERS;
    bLargeWaiting = false;
    bTaken = false;
    i32Producer = 0;
    i32Consumer = 0;
    aFilled = 0;
    aProducerWaiting = false;
    aConsumerWaiting = false;
    i32Jobs = 0;
    jobAt = nullptr;
    for (int k = 0; k < JOB_WINDOW; ++k)
        window[k].qsPath.clear();
}

const KQ_SourceReader::Job &KQ_SourceReader::job(int i)
{
    const int k = i % JOB_WINDOW;
    if (windowIndex[k] != i) {
        window[k] = jobAt(i);
        windowIndex[k] = i;
    }
    return window[k];
}

void KQ_SourceReader::run()
{
    KQ_SourceOpener opener;
    KQ_Uring uring;
    // Opens, reads and closes cost a system call each; a batch costs two for
    // all its files. Each half of a batch fits the ring: the opens with the
    // closes of the files its slots held, then the reads (two entries each,
    // with their time limits) with the closes of the folders it left.
    const bool bBatches = g_bBatches && uring.start(4 * BATCH_FILES);
    for (int i = 0; i < i32Jobs;) {
        if (bBatches) {
            const int n = readBatch(opener, uring, i);
            if (n < 0)
                break;
            if (n > 0) {
                i += n;
                continue;
            }
        }
        if (!readJob(opener, job(i)))
            break;
        ++i;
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
    slot->startFile();
    Handle handle;
    handle.file = opener.open(job.qsPath);
    if (!handle.isOpen()) {
        slot->bOpenFailed = true;
        publish();
        return true;
    }
    const kq_source_file file = handle.file;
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
        const qint64 n = kq_source_read(file, slot->data, job.i64Size + 1);
        if (n == job.i64Size) {
            bKnown = true;
            slot->takeWalkState(job);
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
            const qint64 n = kq_source_read(file, slot->data + i64Have, i64Piece - i64Have);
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

int KQ_SourceReader::readBatch(KQ_SourceOpener &opener, KQ_Uring &uring, int i32First)
{
    // Small files the walk examined, read whole at once as readJob reads
    // them.
    int i32Count = 0;
    while (i32Count < BATCH_FILES && i32First + i32Count < i32Jobs) {
        const Job &next = job(i32First + i32Count);
        if (!next.bExamined || next.i64Size <= 0 || next.i64Size >= SMALL_PIECE_BYTES)
            break;
        ++i32Count;
    }
    if (i32Count < 2)
        return 0;
    if (!waitForRoom(i32Count))
        return -1;
    QByteArray paths[BATCH_FILES];
    int fds[BATCH_FILES];
    qint64 reads[BATCH_FILES];
    // Directories left behind by the batch's files: closed once the opens
    // relative to them are done.
    kq_source_file left[BATCH_FILES];
    int i32Left = 0;
    constexpr uint64_t CLOSE_TAG = BATCH_FILES;
    // The files the slots held last are closed in the same batch as the opens.
    for (int k = 0; k < i32Count; ++k) {
        const Slot &slot = slotAt((i32Producer + k) % i32Slots);
        if (slot.handle.isOpen())
            uring.queueClose(static_cast<int>(slot.handle.file), CLOSE_TAG);
        paths[k] = QFile::encodeName(job(i32First + k).qsPath);
        int i32Name = 0;
        left[i32Left] = KQ_SOURCE_NONE;
        const kq_source_file at = opener.directoryOf(paths[k], &i32Name, &left[i32Left]);
        if (left[i32Left] != KQ_SOURCE_NONE)
            ++i32Left;
        uring.queueOpen(static_cast<int>(at), paths[k].constData() + i32Name, KQ_SOURCE_OPEN_FLAGS,
                        static_cast<uint64_t>(k));
        fds[k] = -1;
    }
    const bool bOpened = uring.run([&fds](uint64_t u64Tag, int32_t i32Result) {
        if (u64Tag < BATCH_FILES)
            fds[u64Tag] = i32Result;
    });
    if (!bOpened) {
        for (int k = 0; k < i32Left; ++k)
            kq_source_close(left[k]);
        return 0;
    }
    for (int k = 0; k < i32Count; ++k) {
        Slot &slot = slotAt((i32Producer + k) % i32Slots);
        slot.handle.file = KQ_SOURCE_NONE;  // closed above
        slot.data = slot.small.get();
        reads[k] = -1;
        // A read that takes longer than this (a pipe now in the file's
        // place, whose writer writes nothing) is given up, and the file is
        // read the ordinary way, which refuses a pipe at once.
        constexpr uint32_t READ_LIMIT_MS = 1000;
        if (fds[k] >= 0)
            uring.queueRead(fds[k], slot.data, static_cast<uint32_t>(job(i32First + k).i64Size + 1),
                            static_cast<uint64_t>(k), READ_LIMIT_MS);
    }
    for (int k = 0; k < i32Left; ++k)
        uring.queueClose(static_cast<int>(left[k]), CLOSE_TAG);
    if (!uring.run([&reads](uint64_t u64Tag, int32_t i32Result) {
            if (u64Tag < BATCH_FILES)
                reads[u64Tag] = i32Result;
        })) {
        for (int k = 0; k < i32Left; ++k)
            kq_source_close(left[k]);
        for (int k = 0; k < i32Count; ++k) {
            if (fds[k] >= 0)
                reads[k] = kq_source_read(fds[k], slotAt((i32Producer + k) % i32Slots).data,
                                          job(i32First + k).i64Size + 1);
        }
    }
    for (int k = 0; k < i32Count; ++k) {
        const Job &read = job(i32First + k);
        if (fds[k] >= 0 && reads[k] != read.i64Size) {
            // Not as the walk found it: this file is read the ordinary way,
            // opened afresh, and the ones after it in the batch go again.
            for (int j = k; j < i32Count; ++j) {
                if (fds[j] >= 0)
                    kq_source_close(fds[j]);
            }
            return readJob(opener, read) ? k + 1 : -1;
        }
        Slot *slot = &slotAt(i32Producer);
        slot->startFile();
        slot->takeWalkState(read);
        slot->bOpenFailed = fds[k] < 0;
        if (!slot->bOpenFailed)
            slot->u32Bytes = static_cast<uint32_t>(read.i64Size);
        slot->handle.file = fds[k] >= 0 ? fds[k] : KQ_SOURCE_NONE;
        publish();
    }
    return i32Count;
}

bool KQ_SourceReader::waitForRoom(int i32Count)
{
    if (aStopping.load(std::memory_order_relaxed))
        return false;
    // A ring without the room is refilled once the copy has taken half of
    // it: the two threads then take turns in batches rather than for every
    // piece (a batch is at most half the ring). The waiting flag is raised
    // before the count is looked at again, and the copy lowers the count
    // before it looks at the flag: one of the two sees the other.
    if (aFilled.load() > i32Slots - i32Count) {
        std::unique_lock<std::mutex> lock(mutex);
        aProducerWaiting = true;
        while (!aStopping && aFilled.load() > i32Slots / 2)
            slotFreed.wait(lock);
        aProducerWaiting = false;
        if (aStopping)
            return false;
    }
    return true;
}

KQ_SourceReader::Slot *KQ_SourceReader::freeSlot()
{
    if (!waitForRoom(1))
        return nullptr;
    Slot *slot = &slotAt(i32Producer);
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
    return &slotAt(i32Consumer);
}

void KQ_SourceReader::releaseSlot()
{
    if (!bTaken)
        return;
    Slot &slot = slotAt(i32Consumer);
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
    const bool bOpened = !slot->bOpenFailed;
    i64CurrentSize = slot->i64Size;
    i64CurrentModified = slot->i64Modified;
    i32CurrentNanoseconds = slot->i32Nanoseconds;
    bFirstPiece = true;
    if (!bOpened)
        releaseSlot();
    return bOpened;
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
    Slot *slot = bFirstPiece ? &slotAt(i32Consumer) : takeSlot();
    bFirstPiece = false;
    if (!slot || slot->bReadFailed || slot->u32Bytes != u32Count)
        return nullptr;
    return slot->data;
}

bool KQ_SourceReader::changedSinceOpened()
{
    // The last piece is in the image: the open file came with its slot.
    if (!bTaken || !slotAt(i32Consumer).handle.isOpen())
        return false;
    qint64 i64Size = 0;
    qint64 i64Modified = 0;
    qint32 i32Nanoseconds = 0;
    if (!examine(slotAt(i32Consumer).handle.file, &i64Size, &i64Modified, &i32Nanoseconds))
        return false;
    return i64Size != i64CurrentSize || i64Modified != i64CurrentModified || i32Nanoseconds != i32CurrentNanoseconds;
}

void KQ_SourceReader::closeFile()
{
    // The file stays open in its slot until the reading thread fills that
    // slot again.
    releaseSlot();
}
