// Reads the source files of a build ahead of the copy, on a thread of its
// own, so that reading the sources and building the volume overlap. The data
// goes through a ring of fixed buffers, one piece of a file each, in the
// pieces the copy hands to the engine: a large file streams through them,
// and the memory taken stays the same whatever the tree. The copy takes the files and
// their pieces strictly in order; an open or read that failed is reported
// when the copy reaches it, as if the copy had done it itself.
//
// Only the thread that started the reader calls its other functions; the
// engine never sees the reading thread.
#ifndef KQ_SOURCEREADER_H
#define KQ_SOURCEREADER_H

#include <QString>
#include <QVector>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class KQ_SourceOpener;
class KQ_Uring;

class KQ_SourceReader
{
public:
    // A file to read and what the walk of the tree found of it. A size or
    // time that is not known (-1) makes the reader examine the opened file.
    struct Job {
        QString qsPath;
        qint64 i64Size;
        qint64 i64Modified;     // seconds since 1970 (UTC)
        qint32 i32Nanoseconds;  // within that second
        bool bExamined;         // the size and time are the walk's
    };

    KQ_SourceReader();
    ~KQ_SourceReader();
    KQ_SourceReader(const KQ_SourceReader &) = delete;
    KQ_SourceReader &operator=(const KQ_SourceReader &) = delete;

    // Starts reading the jobs in order, stopping any earlier run first.
    void start(QVector<Job> jobs);
    // The same for i32Jobs jobs that the reading thread asks jobAt for, in
    // order, as it comes to them (a few ahead at most): jobAt must only read
    // what does not change until the run ends.
    void start(int i32Jobs, std::function<Job(int)> jobAt);
    // Ends the run: files read ahead and not taken are closed.
    void stop();

    // Takes the next job's file: false when it cannot be opened, or is no
    // regular file (a directory or a pipe took its place). What follows is
    // about the file taken, until the next openNext.
    bool openNext();
    // Its size and modification time when it was opened.
    qint64 size() const;
    qint64 modifiedTime() const;
    int modifiedMilliseconds() const;
    // The next u32Count bytes (at most a piece, as the pieces follow each
    // other): valid until the next call, with room after them for zeros up
    // to a whole sector. nullptr when they could not be read.
    char *nextPiece(uint32_t u32Count);
    // Whether the file's size or modification time differs now from when it
    // was opened: something wrote to it meanwhile.
    bool changedSinceOpened();
    // Lets the file go, with whatever it held in the buffers.
    void closeFile();

    // The largest piece: files are read in pieces of this size.
    static constexpr uint32_t PIECE_BYTES = 1048576;
    // Pieces read ahead at most: enough to keep the reading thread busy while
    // the engine writes, few enough that the memory stays small.
    static constexpr int RING_PIECES = 16;
    // Pieces up to this size stay in their slot; larger ones take one of
    // LARGE_BUFFERS buffers of PIECE_BYTES.
    static constexpr qint64 SMALL_PIECE_BYTES = 65536;
    static constexpr int LARGE_BUFFERS = 3;
    // Small files are opened and read in batches of up to this many, each
    // batch handed to the system at once where it takes batches (Linux).
    static constexpr int BATCH_FILES = RING_PIECES / 2;
#ifdef KQ_SOURCE_TEST_HOOKS
    // Whether readers started from now on may read in batches (they do
    // always outside the tests' build); tests read both ways.
    static void setBatches(bool bAllowed);
#endif

private:
    struct Slot;
    struct Handle;
    void run();
    // false once the reader is stopped.
    bool readJob(KQ_SourceOpener &opener, const Job &job);
    // Opens and reads a batch of small files from the job at i32First on:
    // how many jobs it handed over (0: none, the job at i32First goes the
    // ordinary way; a file that is not as the walk found it is read the
    // ordinary way and ends the batch), -1 once the reader is stopped.
    int readBatch(KQ_SourceOpener &opener, KQ_Uring &uring, int i32First);
    // Waits until i32Count slots are free: false once the reader is stopped.
    bool waitForRoom(int i32Count);
    // The reading thread's side: a free slot to fill (nullptr once stopped),
    // and a filled one handed over.
    Slot *freeSlot();
    // Gives the slot a buffer for i64Bytes, keeping the first i64Keep bytes
    // it holds: false once the reader is stopped.
    bool makeRoom(Slot *slot, qint64 i64Bytes, qint64 i64Keep);
    void publish();
    // The copy's side: the next filled slot, and giving it back.
    Slot *takeSlot();
    void releaseSlot();

    // The jobs of the run, and the last few the reading thread asked for,
    // by their index modulo the window.
    int i32Jobs = 0;
    std::function<Job(int)> jobAt;
    static constexpr int JOB_WINDOW = 2 * BATCH_FILES;
    Job window[JOB_WINDOW];
    int windowIndex[JOB_WINDOW];
    const Job &job(int i);
    std::unique_ptr<Slot[]> ring;
    Slot &slotAt(int i) const;
    std::unique_ptr<char[]> large[LARGE_BUFFERS];  // made when first lent
    int largeFree[LARGE_BUFFERS];                   // the large buffers not lent (under mutex)
    int i32LargeFree = LARGE_BUFFERS;
    bool bLargeWaiting = false;                     // the reading thread waits for one
    int i32Slots;
    int i32Producer = 0;   // the slot the reading thread fills next (its own)
    int i32Consumer = 0;   // the slot the copy takes next (the copy's own)
    // Slots handed over and not given back. Each side moves it without the
    // mutex; the mutex is only taken to wait, and to wake a side that waits.
    std::atomic<int> aFilled{0};
    std::atomic<bool> aStopping{false};
    std::atomic<bool> aProducerWaiting{false};  // the reading thread waits for room
    std::atomic<bool> aConsumerWaiting{false};  // the copy waits for a piece
    bool bTaken = false;   // the copy holds the slot at i32Consumer
    bool bDone = false;    // the reading thread has read every job (under mutex)
    std::mutex mutex;
    std::condition_variable slotFilled;
    std::condition_variable slotFreed;
    std::thread thread;

    // The file the copy has taken: its open handle stays in the slot of its
    // last piece, which the copy holds until it lets the file go; the reading
    // thread closes it when it fills that slot again.
    qint64 i64CurrentSize = 0;
    qint64 i64CurrentModified = 0;
    qint32 i32CurrentNanoseconds = 0;
    bool bFirstPiece = false;      // the held slot is the file's first, its piece not given out
};

#endif
