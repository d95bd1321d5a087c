// A small batch of file operations handed to the system at once: on Linux
// through a submission ring (one system call for the whole batch instead of
// one per open, read or close). Elsewhere, or where the system refuses such
// a ring (an old kernel, a sandbox that forbids it), start() says so and the
// caller does each operation itself.
#ifndef KQ_URING_H
#define KQ_URING_H

#include <cstdint>
#include <type_traits>

class KQ_Uring
{
public:
    KQ_Uring() = default;
    ~KQ_Uring();
    KQ_Uring(const KQ_Uring &) = delete;
    KQ_Uring &operator=(const KQ_Uring &) = delete;

    // Sets up a ring for batches of up to u32Entries operations; false when
    // the system has none to give (or lacks one of the operations).
    bool start(uint32_t u32Entries);

    // Queue one operation each; false when the batch is full. u64Tag comes
    // back with its result. A read reads from the file's current position,
    // as read(2) does, and moves it; one that is not done within
    // u32LimitMs is given up (-ECANCELED): a pipe in a file's place would
    // otherwise be waited on for as long as its writer keeps it open,
    // whatever the file's O_NONBLOCK says. A read takes two entries.
    bool queueOpen(int i32DirectoryFd, const char *pPath, int i32Flags, uint64_t u64Tag);
    bool queueRead(int i32Fd, void *pData, uint32_t u32Count, uint64_t u64Tag, uint32_t u32LimitMs);
    bool queueClose(int i32Fd, uint64_t u64Tag);

    // Hands the queued batch to the system and waits until every operation
    // of it is done, calling onDone(tag, result) for each (result: as the
    // system call would return, a negative errno on failure). false when the
    // system took none of the batch: nothing of it happened.
    template <class F>
    bool run(F &&onDone)
    {
        if (!submitAll())
            return false;
        using Call = typename std::remove_reference<F>::type;
        reap([](void *pContext, uint64_t u64Tag, int32_t i32Result) { (*static_cast<Call *>(pContext))(u64Tag, i32Result); },
             &onDone);
        return true;
    }

private:
    struct Sqe;
    void release();
    Sqe *nextEntry();
    bool submitAll();
    void reap(void (*pCall)(void *, uint64_t, int32_t), void *pContext);

    int i32Ring = -1;
    void *pRings = nullptr;       // the submission and completion rings
    uint64_t u64RingsBytes = 0;
    void *pEntries = nullptr;     // the submission entries
    uint64_t u64EntriesBytes = 0;
    uint32_t u32Entries = 0;
    uint32_t *pSqHead = nullptr;
    uint32_t *pSqTail = nullptr;
    uint32_t u32SqMask = 0;
    uint32_t *pSqArray = nullptr;
    uint32_t *pCqHead = nullptr;
    uint32_t *pCqTail = nullptr;
    uint32_t u32CqMask = 0;
    void *pCqes = nullptr;
    int64_t limit[2] = {};    // the time limit of the reads queued last (seconds, nanoseconds)
    uint32_t u32Queued = 0;   // queued and not yet handed over
    uint32_t u32Pending = 0;  // handed over and not yet done
};

#endif
