#include "kq_uring.h"

#if defined(__linux__)

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

struct KQ_Uring::Sqe : io_uring_sqe {
};

namespace {

// The system's own shared counters: the other side reads what we publish
// only after the entries it covers are written, and we read its entries only
// after its counter says they are there.
uint32_t loadAcquire(const uint32_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

void storeRelease(uint32_t *p, uint32_t u32Value)
{
    __atomic_store_n(p, u32Value, __ATOMIC_RELEASE);
}

int enter(int i32Ring, uint32_t u32Submit, uint32_t u32Wait)
{
    return static_cast<int>(
        ::syscall(__NR_io_uring_enter, i32Ring, u32Submit, u32Wait, u32Wait ? IORING_ENTER_GETEVENTS : 0, nullptr, 0));
}

// Whether the ring carries out every operation the batches use: a kernel
// without one would fail it as invalid, which would read as a file that
// cannot be opened.
bool supportsOperations(int i32Ring)
{
    constexpr unsigned OPS = 64;
    alignas(io_uring_probe) unsigned char buffer[sizeof(io_uring_probe) + OPS * sizeof(io_uring_probe_op)] = {};
    io_uring_probe *probe = reinterpret_cast<io_uring_probe *>(buffer);
    if (::syscall(__NR_io_uring_register, i32Ring, IORING_REGISTER_PROBE, probe, OPS) < 0)
        return false;
    for (const unsigned op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE, IORING_OP_LINK_TIMEOUT}) {
        if (op > probe->last_op || !(probe->ops[op].flags & IO_URING_OP_SUPPORTED))
            return false;
    }
    return true;
}

// The tag of the time limits' own completions, which callers do not see.
constexpr uint64_t LIMIT_TAG = ~static_cast<uint64_t>(0);

void *mapRing(int i32Ring, uint64_t u64Bytes, uint64_t u64Offset)
{
    void *p = ::mmap(nullptr, u64Bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, i32Ring,
                     static_cast<off_t>(u64Offset));
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

KQ_Uring::~KQ_Uring()
{
    release();
}

void KQ_Uring::release()
{
    if (pEntries)
        ::munmap(pEntries, u64EntriesBytes);
    if (pRings)
        ::munmap(pRings, u64RingsBytes);
    if (i32Ring >= 0)
        ::close(i32Ring);
    pEntries = nullptr;
    pRings = nullptr;
    i32Ring = -1;
}

bool KQ_Uring::start(uint32_t u32Wanted)
{
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    const int i32Fd = static_cast<int>(::syscall(__NR_io_uring_setup, u32Wanted, &params));
    if (i32Fd < 0)
        return false;
    i32Ring = i32Fd;
    // Reads from the current position need it; with it come the single
    // mapping of both rings and completions that are never dropped.
    const uint32_t u32Needed = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_RW_CUR_POS;
    if ((params.features & u32Needed) != u32Needed || !supportsOperations(i32Fd)) {
        release();
        return false;
    }
    const uint64_t u64Sq = params.sq_off.array + params.sq_entries * sizeof(uint32_t);
    const uint64_t u64Cq = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    u64RingsBytes = u64Sq > u64Cq ? u64Sq : u64Cq;
    pRings = mapRing(i32Fd, u64RingsBytes, IORING_OFF_SQ_RING);
    u64EntriesBytes = params.sq_entries * sizeof(io_uring_sqe);
    pEntries = pRings ? mapRing(i32Fd, u64EntriesBytes, IORING_OFF_SQES) : nullptr;
    if (!pEntries) {
        release();
        return false;
    }
    unsigned char *sq = static_cast<unsigned char *>(pRings);
    pSqHead = reinterpret_cast<uint32_t *>(sq + params.sq_off.head);
    pSqTail = reinterpret_cast<uint32_t *>(sq + params.sq_off.tail);
    u32SqMask = *reinterpret_cast<uint32_t *>(sq + params.sq_off.ring_mask);
    pSqArray = reinterpret_cast<uint32_t *>(sq + params.sq_off.array);
    pCqHead = reinterpret_cast<uint32_t *>(sq + params.cq_off.head);
    pCqTail = reinterpret_cast<uint32_t *>(sq + params.cq_off.tail);
    u32CqMask = *reinterpret_cast<uint32_t *>(sq + params.cq_off.ring_mask);
    pCqes = sq + params.cq_off.cqes;
    u32Entries = params.sq_entries;
    return true;
}

KQ_Uring::Sqe *KQ_Uring::nextEntry()
{
    if (i32Ring < 0 || u32Queued + u32Pending >= u32Entries)
        return nullptr;
    const uint32_t u32Tail = *pSqTail + u32Queued;
    const uint32_t u32Index = u32Tail & u32SqMask;
    Sqe *entry = static_cast<Sqe *>(pEntries) + u32Index;
    std::memset(entry, 0, sizeof *entry);
    pSqArray[u32Index] = u32Index;
    ++u32Queued;
    return entry;
}

bool KQ_Uring::queueOpen(int i32DirectoryFd, const char *pPath, int i32Flags, uint64_t u64Tag)
{
    Sqe *entry = nextEntry();
    if (!entry)
        return false;
    entry->opcode = IORING_OP_OPENAT;
    entry->fd = i32DirectoryFd;
    entry->addr = reinterpret_cast<uintptr_t>(pPath);
    entry->open_flags = static_cast<uint32_t>(i32Flags);
    entry->user_data = u64Tag;
    return true;
}

bool KQ_Uring::queueRead(int i32Fd, void *pData, uint32_t u32Count, uint64_t u64Tag, uint32_t u32LimitMs)
{
    if (i32Ring < 0 || u32Queued + u32Pending + 2 > u32Entries)
        return false;
    Sqe *entry = nextEntry();
    entry->opcode = IORING_OP_READ;
    entry->fd = i32Fd;
    entry->addr = reinterpret_cast<uintptr_t>(pData);
    entry->len = u32Count;
    entry->off = static_cast<uint64_t>(-1);  // the current position
    entry->user_data = u64Tag;
    entry->flags = IOSQE_IO_LINK;
    // The system reads the limit when the batch is handed over.
    static_assert(sizeof limit == sizeof(__kernel_timespec), "the limit is a kernel time");
    limit[0] = u32LimitMs / 1000;
    limit[1] = static_cast<int64_t>(u32LimitMs % 1000) * 1000000;
    Sqe *timeout = nextEntry();
    timeout->opcode = IORING_OP_LINK_TIMEOUT;
    timeout->fd = -1;
    timeout->addr = reinterpret_cast<uintptr_t>(limit);
    timeout->len = 1;
    timeout->user_data = LIMIT_TAG;
    return true;
}

bool KQ_Uring::queueClose(int i32Fd, uint64_t u64Tag)
{
    Sqe *entry = nextEntry();
    if (!entry)
        return false;
    entry->opcode = IORING_OP_CLOSE;
    entry->fd = i32Fd;
    entry->user_data = u64Tag;
    return true;
}

bool KQ_Uring::submitAll()
{
    if (u32Queued == 0)
        return true;
    storeRelease(pSqTail, *pSqTail + u32Queued);
    const uint32_t u32Batch = u32Queued;
    uint32_t u32Taken = 0;
    while (u32Taken < u32Batch) {
        const int n = enter(i32Ring, u32Batch - u32Taken, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EBUSY))
            continue;
        if (n <= 0) {
            if (u32Taken == 0) {
                // Nothing was taken: the entries are withdrawn and the
                // caller does the work itself.
                storeRelease(pSqTail, *pSqTail - u32Batch);
                u32Queued = 0;
                return false;
            }
            break;
        }
        u32Taken += static_cast<uint32_t>(n);
    }
    // What the system did not take stays in the ring: the next enter takes it.
    u32Pending += u32Batch;
    u32Queued = 0;
    return true;
}

void KQ_Uring::reap(void (*pCall)(void *, uint64_t, int32_t), void *pContext)
{
    while (u32Pending > 0) {
        uint32_t u32Head = *pCqHead;
        const uint32_t u32Tail = loadAcquire(pCqTail);
        if (u32Head == u32Tail) {
            // Waiting also hands over whatever the submission left behind.
            enter(i32Ring, *pSqTail - loadAcquire(pSqHead), 1);
            continue;
        }
        while (u32Head != u32Tail) {
            const io_uring_cqe *cqe = static_cast<const io_uring_cqe *>(pCqes) + (u32Head & u32CqMask);
            if (cqe->user_data != LIMIT_TAG)
                pCall(pContext, cqe->user_data, cqe->res);
            ++u32Head;
            --u32Pending;
        }
        storeRelease(pCqHead, u32Head);
    }
}

#else

struct KQ_Uring::Sqe {
};

KQ_Uring::~KQ_Uring() = default;

void KQ_Uring::release()
{
}

bool KQ_Uring::start(uint32_t)
{
    return false;
}

KQ_Uring::Sqe *KQ_Uring::nextEntry()
{
    return nullptr;
}

bool KQ_Uring::queueOpen(int, const char *, int, uint64_t)
{
    return false;
}

bool KQ_Uring::queueRead(int, void *, uint32_t, uint64_t, uint32_t)
{
    return false;
}

bool KQ_Uring::queueClose(int, uint64_t)
{
    return false;
}

bool KQ_Uring::submitAll()
{
    return false;
}

void KQ_Uring::reap(void (*)(void *, uint64_t, int32_t), void *)
{
}

#endif
