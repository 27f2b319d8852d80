#include "HostConfinement.h"

#include "qelBase/BoundedFile.h"

#include <QTimeZone>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <termios.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNEL_HOST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VARNEL_HOST_SANITIZED 1
#endif
#endif

namespace qel::PersonalityHost {

namespace {

#ifdef VARNEL_HOST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

void limit(int resource, rlim_t value, const char* name, ConfinementReport* report)
{
    const rlimit limits{value, value};
    if (::setrlimit(resource, &limits) == 0)
        report->applied << QString::fromLatin1(name);
    else
        report->missing << QStringLiteral("%1 (%2)").arg(QLatin1String(name), systemError());
}

#if defined(__x86_64__)

/// The seccomp filter, instruction by instruction. Each block tests the
/// call's number (which the accumulator holds between the blocks) and ends
/// in a return, so the number is loaded again only by blocks that loaded
/// an argument and returned.
class Filter
{
public:
    explicit Filter(pid_t self) : m_self(uint32_t(self)) {}

    /// Refuses `number` with `error`.
    void refuse(long number, int error) { returnFor(number, SECCOMP_RET_ERRNO | uint32_t(error)); }
    /// Lets `number` through.
    void allow(long number) { returnFor(number, SECCOMP_RET_ALLOW); }
    /// Hands `number` to the process's SIGSYS handler, which answers it.
    void trap(long number) { returnFor(number, SECCOMP_RET_TRAP); }
    /// Refuses `number` with `error` when argument `arg` has any of
    /// `bits` set, else lets it through.
    void refuseWithBits(long number, int arg, uint32_t bits, int error)
    {
        jumpUnless(number, 4);
        loadArgument(arg);
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
        ret(SECCOMP_RET_ERRNO | uint32_t(error));
        ret(SECCOMP_RET_ALLOW);
    }
    /// Lets `number` through when argument `arg` is one of `values`, else
    /// refuses it with `error`.
    void allowWhenOneOf(long number, int arg, std::initializer_list<uint32_t> values, int error)
    {
        jumpUnless(number, uint8_t(values.size() + 3));
        loadArgument(arg);
        uint8_t left = uint8_t(values.size());
        for (uint32_t value : values)
            m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, left--, 0));
        ret(SECCOMP_RET_ERRNO | uint32_t(error));
        ret(SECCOMP_RET_ALLOW);
    }
    /// Lets `number` through when argument `arg` is this process or 0 (the
    /// caller itself, or its own group: the host has a group of its own),
    /// else refuses it with `error`.
    void allowForSelf(long number, int arg, int error = EPERM) { allowForSelfOfKind(number, -1, 0, arg, error); }
    /// The same, and argument `kindArg` must be `kind` (setpriority's
    /// PRIO_PROCESS: a group or a user names other processes).
    void allowForSelfOfKind(long number, int kindArg, uint32_t kind, int arg, int error = EPERM)
    {
        jumpUnless(number, kindArg >= 0 ? 7 : 5);
        if (kindArg >= 0) {
            loadArgument(kindArg);
            m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kind, 0, 3));
        }
        loadArgument(arg);
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, m_self, 2, 0));
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
        ret(SECCOMP_RET_ERRNO | uint32_t(error));
        ret(SECCOMP_RET_ALLOW);
    }

    /// The program; a call no block returned for gets `otherwise`.
    std::vector<sock_filter> program(uint32_t otherwise)
    {
        std::vector<sock_filter> code = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            // The x32 numbers of the same calls.
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        };
        code.insert(code.end(), m_code.begin(), m_code.end());
        code.push_back(BPF_STMT(BPF_RET | BPF_K, otherwise));
        return code;
    }

private:
    void returnFor(long number, uint32_t value)
    {
        jumpUnless(number, 1);
        ret(value);
    }
    /// Skips the next `count` instructions unless the call is `number`.
    void jumpUnless(long number, uint8_t count)
    {
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(number), 0, count));
    }
    /// The low 32 bits of argument `arg`: all of an int, a pid or a command.
    void loadArgument(int arg)
    {
        m_code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(seccomp_data, args) + 8 * arg)));
    }
    void ret(uint32_t value) { m_code.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }

    uint32_t m_self;
    std::vector<sock_filter> m_code;
};

/// The trapped newfstatat (SIGSYS, on the calling thread): answered as
/// fstat on its descriptor when it names nothing (an empty name with
/// AT_EMPTY_PATH, how the C library's fstat asks), refused otherwise. The
/// name is only looked at here and never passed on, so a name changed by
/// another thread meanwhile changes nothing.
void answerStat(int, siginfo_t* info, void* context)
{
    greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    long result = -EACCES;
    const auto* name = reinterpret_cast<const char*>(registers[REG_RSI]);
    if (info->si_syscall == SYS_newfstatat && (registers[REG_R10] & AT_EMPTY_PATH) && name && name[0] == '\0') {
        const int saved = errno;
        const long done = ::syscall(SYS_fstat, int(registers[REG_RDI]), registers[REG_RDX]);
        result = done == -1 ? -errno : done;
        errno = saved;
    }
    registers[REG_RAX] = result;
}

/// `full`: every wall; else the network and program ones only (a sanitizer
/// build), and what is not named goes through.
void buildFilter(Filter& filter, bool full)
{
    // Networks, other programs, other processes.
    for (long call : {SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4})
        filter.refuse(call, EACCES);
    for (long call : {SYS_execve, SYS_execveat, SYS_fork, SYS_vfork, SYS_unshare, SYS_setns})
        filter.refuse(call, EPERM);
    // A new thread, and nothing else: clone with exactly the flags the C
    // library's pthread_create passes (no namespace or other flag rides
    // along; the kernel reads only the low 32 bits of clone's flags).
    // clone3, whose flags the filter cannot read, is refused as missing, so
    // the C library falls back to clone.
#ifdef SYS_clone3
    filter.refuse(SYS_clone3, ENOSYS);
#endif
    filter.allowWhenOneOf(SYS_clone, 0, {kThreadCloneFlags}, EPERM);
    if (!full)
        return;
    for (long call : {SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_tkill, SYS_kcmp,
                      SYS_ioprio_set, SYS_ioprio_get, SYS_migrate_pages, SYS_move_pages, SYS_get_robust_list})
        filter.refuse(call, EPERM);
#ifdef SYS_pidfd_open
    for (long call : {SYS_pidfd_open, SYS_pidfd_getfd, SYS_pidfd_send_signal, SYS_process_madvise})
        filter.refuse(call, EPERM);
#endif
    filter.allowForSelf(SYS_kill, 0);
    filter.allowForSelf(SYS_tgkill, 0);
    filter.allowForSelf(SYS_rt_sigqueueinfo, 0);
    filter.allowForSelf(SYS_rt_tgsigqueueinfo, 0);
    // What names a process by its number acts on the host alone (0: the
    // caller). Asking after a processor set answers "not there" for
    // another: the C library then leaves it out of a thread's attributes.
    for (long call : {SYS_prlimit64, SYS_sched_setaffinity, SYS_sched_setscheduler, SYS_sched_getscheduler,
                      SYS_sched_setparam, SYS_sched_getparam, SYS_sched_setattr, SYS_sched_getattr,
                      SYS_sched_rr_get_interval})
        filter.allowForSelf(call, 0);
    filter.allowForSelf(SYS_sched_getaffinity, 0, ENOSYS);
    filter.allowForSelfOfKind(SYS_setpriority, 0, PRIO_PROCESS, 1);
    filter.allowForSelfOfKind(SYS_getpriority, 0, PRIO_PROCESS, 1);
    // A descriptor's owner is who its I/O signals: only a descriptor's own
    // settings are changed.
    filter.allowWhenOneOf(SYS_fcntl, 1,
                          {F_DUPFD, F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD_CLOEXEC, F_ADD_SEALS, F_GET_SEALS},
                          EPERM);
    filter.allowWhenOneOf(SYS_ioctl, 1, {FIONREAD, FIONBIO, FIOCLEX, FIONCLEX, TCGETS}, ENOTTY);
    // Files: none is opened, made, changed or asked after by name.
    for (long call : {SYS_open, SYS_openat, SYS_creat, SYS_open_by_handle_at, SYS_name_to_handle_at, SYS_access,
                      SYS_faccessat, SYS_stat, SYS_lstat, SYS_readlink, SYS_readlinkat, SYS_statfs, SYS_truncate,
                      SYS_link, SYS_linkat, SYS_symlink, SYS_symlinkat, SYS_unlink, SYS_unlinkat, SYS_rename,
                      SYS_renameat, SYS_renameat2, SYS_mkdir, SYS_mkdirat, SYS_rmdir, SYS_mknod, SYS_mknodat,
                      SYS_chmod, SYS_fchmodat, SYS_chown, SYS_lchown, SYS_fchownat, SYS_utime, SYS_utimes,
                      SYS_futimesat, SYS_utimensat, SYS_setxattr, SYS_lsetxattr, SYS_getxattr, SYS_lgetxattr,
                      SYS_listxattr, SYS_llistxattr, SYS_removexattr, SYS_lremovexattr, SYS_inotify_add_watch,
                      SYS_fanotify_init, SYS_chdir, SYS_chroot, SYS_mount, SYS_umount2, SYS_pivot_root, SYS_uselib,
                      SYS_swapon, SYS_acct})
        filter.refuse(call, EACCES);
#ifdef SYS_openat2
    filter.refuse(SYS_openat2, EACCES);
#endif
#ifdef SYS_faccessat2
    filter.refuse(SYS_faccessat2, EACCES);
#endif
#ifdef SYS_fchmodat2
    filter.refuse(SYS_fchmodat2, EACCES);
#endif
#ifdef SYS_open_tree
    for (long call : {SYS_open_tree, SYS_move_mount, SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick})
        filter.refuse(call, EACCES);
#endif
    // Of the process's settings only its threads' names (Qt names each
    // thread it starts); its death signal, dumpability, tracer and the
    // rest stay as set.
    filter.allowWhenOneOf(SYS_prctl, 0, {PR_SET_NAME, PR_GET_NAME}, EPERM);
    // A status by descriptor only. The filter cannot read a name, so the
    // form that takes both is answered by answerStat; statx is missing
    // (below), and its callers fall back to fstat.
    filter.trap(SYS_newfstatat);
    // What the host uses (its threads, memory, descriptors, time and
    // signals), and nothing else: a call not named here is refused as
    // missing (the interfaces that would bypass the filter or reach the
    // kernel's insides among them: io_uring, bpf, perf events, userfaultfd,
    // the key ring).
    for (long call :
         {// Memory.
          SYS_brk, SYS_mmap, SYS_munmap, SYS_mprotect, SYS_mremap, SYS_madvise, SYS_membarrier,
          SYS_memfd_create, SYS_ftruncate,
          // Threads and their waits.
          SYS_futex, SYS_set_robust_list, SYS_rseq, SYS_set_tid_address, SYS_arch_prctl, SYS_gettid,
          SYS_getpid, SYS_getppid, SYS_sched_yield, SYS_sched_get_priority_max, SYS_sched_get_priority_min,
          SYS_exit, SYS_exit_group, SYS_getrlimit, SYS_setrlimit, SYS_getrusage,
          // Signals of its own.
          SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn, SYS_sigaltstack, SYS_rt_sigpending,
          SYS_rt_sigsuspend, SYS_rt_sigtimedwait, SYS_restart_syscall,
          // Its descriptors.
          SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_pread64, SYS_pwrite64, SYS_lseek, SYS_close,
          SYS_dup, SYS_dup3, SYS_fstat, SYS_poll, SYS_ppoll, SYS_select, SYS_pselect6, SYS_epoll_create1,
          SYS_epoll_ctl, SYS_epoll_wait, SYS_epoll_pwait, SYS_eventfd2, SYS_pipe2, SYS_recvfrom, SYS_sendto,
          SYS_shutdown, SYS_getsockopt, SYS_getsockname, SYS_getpeername,
          // Time, randomness, who it is.
          SYS_clock_gettime, SYS_clock_getres, SYS_clock_nanosleep, SYS_nanosleep, SYS_gettimeofday, SYS_time,
          SYS_getrandom, SYS_uname, SYS_sysinfo, SYS_times, SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid,
          SYS_getresuid, SYS_getresgid, SYS_getgroups, SYS_getcwd})
        filter.allow(call);
}

/// Memory mapped, or made, executable is refused from now on (in every
/// build: no sanitizer runtime needs it once it has started).
void buildExecutableMemoryFilter(Filter& filter)
{
    filter.refuseWithBits(SYS_mmap, 2, PROT_EXEC, EPERM);
    filter.refuseWithBits(SYS_mprotect, 2, PROT_EXEC, EPERM);
    filter.refuseWithBits(SYS_pkey_mprotect, 2, PROT_EXEC, EPERM);
    filter.refuseWithBits(SYS_shmat, 2, SHM_EXEC, EPERM);
}

/// Puts up `code` on every thread: true when it holds.
bool install(std::vector<sock_filter>& code)
{
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

#endif

} // namespace

QString ConfinementReport::text() const
{
    QString text = QStringLiteral("confined by %1").arg(applied.join(QStringLiteral(", ")));
    if (!missing.isEmpty())
        text += QStringLiteral("; left out: %1").arg(missing.join(QStringLiteral(", ")));
    return text;
}

namespace {

/// A zone file's bytes, or empty (a zone file is a few KiB).
QByteArray zoneFileBytes(const QString& path)
{
    QByteArray bytes;
    return qel::readRegularFile(path, 1 << 20, &bytes, nullptr) ? bytes : QByteArray();
}

/// Whether `id` names a zone whose file holds what /etc/localtime holds.
/// Qt may name another: where /etc/localtime is a copy, it takes the name
/// from /etc/timezone, which can be stale, or gives "UTC" when it finds
/// none.
bool namesTheSystemsZone(const QByteArray& id)
{
    if (id.isEmpty() || id.startsWith('/') || id.contains("..") || id.startsWith(':'))
        return false;
    const QByteArray zone = zoneFileBytes(QStringLiteral("/usr/share/zoneinfo/") + QString::fromUtf8(id));
    return !zone.isEmpty() && zone == zoneFileBytes(QStringLiteral("/etc/localtime"));
}

} // namespace

void keepTimeZone()
{
    if (!qEnvironmentVariableIsSet("TZ") || qgetenv("TZ") == ":/etc/localtime") {
        const QByteArray id = QTimeZone::systemTimeZoneId();
        if (namesTheSystemsZone(id)) {
            qputenv("TZ", id);
        } else {
            // No name to trust: the C library loads /etc/localtime now and,
            // TZ then naming that very file, keeps what it loaded.
            qunsetenv("TZ");
            ::tzset();
            qputenv("TZ", ":/etc/localtime");
        }
    }
    ::tzset();
    QTimeZone::systemTimeZone();
}

void confineProcess(pid_t parent, ConfinementReport* report)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have gone before the line above: then the host was
    // handed to another parent.
    if (parent > 0 && ::getppid() != parent)
        ::_exit(0);
    keepTimeZone();
    limit(RLIMIT_CORE, 0, "no core files", report);
    limit(RLIMIT_NOFILE, 256, "256 descriptors", report);
    limit(RLIMIT_CPU, rlim_t(kCpuSeconds), "an hour of processor time", report);
    if (!kSanitized)
        limit(RLIMIT_AS, rlim_t(kAddressSpace), "4 GiB of address space", report);
    else
        report->missing << QStringLiteral("an address-space limit (sanitizer build)");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        report->applied << QStringLiteral("no new privileges");
    else
        report->missing << QStringLiteral("no new privileges (%1)").arg(systemError());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0)
        report->applied << QStringLiteral("a network namespace of its own");
    else
        report->missing << QStringLiteral("a network namespace of its own (%1)").arg(systemError());
#if defined(__x86_64__)
    // Before the script engine starts: it finds that it cannot make code,
    // and interprets everything (its functions and its regular
    // expressions alike), instead of compiling code that a fault in it
    // could change.
    Filter filter(::getpid());
    buildExecutableMemoryFilter(filter);
    std::vector<sock_filter> code = filter.program(SECCOMP_RET_ALLOW);
    if (install(code))
        report->applied << QStringLiteral("no executable memory");
    else
        report->missing << QStringLiteral("no executable memory (%1)").arg(systemError());
#else
    report->missing << QStringLiteral("no executable memory (written for x86-64 only)");
#endif
}

void confineCalls(ConfinementReport* report)
{
#if defined(__x86_64__)
    Filter filter(::getpid());
    buildFilter(filter, !kSanitized);
    if (!kSanitized) {
        struct sigaction action = {};
        action.sa_sigaction = answerStat;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGSYS, &action, nullptr);
    }
    // Everything not named is refused, but in a sanitizer build, whose
    // runtime needs what it needs.
    std::vector<sock_filter> code = filter.program(kSanitized ? SECCOMP_RET_ALLOW : SECCOMP_RET_ERRNO | ENOSYS);
    if (install(code)) {
        report->applied << (kSanitized ? QStringLiteral("a system-call filter (network and programs: sanitizer build)")
                                       : QStringLiteral("a system-call filter"));
    } else {
        report->missing << QStringLiteral("a system-call filter (%1)").arg(systemError());
    }
#else
    report->missing << QStringLiteral("a system-call filter (written for x86-64 only)");
#endif
}

} // namespace qel::PersonalityHost
