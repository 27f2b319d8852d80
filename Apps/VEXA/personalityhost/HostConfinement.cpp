#include "HostConfinement.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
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

/// The seccomp filter, instruction by instruction.
class Filter
{
public:
    explicit Filter(pid_t self) : m_self(uint32_t(self)) {}

    /// Refuses `number` with `error`.
    void refuse(long number, int error)
    {
        jumpUnless(number, 1);
        ret(SECCOMP_RET_ERRNO | uint32_t(error));
    }
    /// Lets `number` through when argument `arg` has `bit` set, else
    /// refuses it with `error`.
    void allowWithBit(long number, int arg, uint32_t bit, int error)
    {
        jumpUnless(number, 4);
        loadArgument(arg);
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bit, 1, 0));
        ret(SECCOMP_RET_ERRNO | uint32_t(error));
        ret(SECCOMP_RET_ALLOW);
    }
    /// Lets `number` through when argument `arg` is this process (or 0, when
    /// `orZero`: its own group), else refuses it.
    void allowForSelf(long number, int arg, bool orZero)
    {
        jumpUnless(number, orZero ? 5 : 4);
        loadArgument(arg);
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, m_self, uint8_t(orZero ? 2 : 1), 0));
        if (orZero)
            m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
        ret(SECCOMP_RET_ERRNO | uint32_t(EPERM));
        ret(SECCOMP_RET_ALLOW);
    }

    std::vector<sock_filter> program()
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
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        return code;
    }

private:
    /// Skips the next `count` instructions unless the call is `number`
    /// (the accumulator holds the number between the blocks).
    void jumpUnless(long number, uint8_t count)
    {
        m_code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(number), 0, count));
    }
    void loadArgument(int arg)
    {
        m_code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(offsetof(seccomp_data, args) + 8 * arg)));
    }
    /// Every block ends in a return, so the number is loaded again only
    /// by blocks that loaded an argument and returned.
    void ret(uint32_t value) { m_code.push_back(BPF_STMT(BPF_RET | BPF_K, value)); }

    uint32_t m_self;
    std::vector<sock_filter> m_code;
};

void buildFilter(Filter& filter, bool files)
{
    // Networks, other programs, other processes.
    for (long call : {SYS_socket, SYS_socketpair, SYS_connect, SYS_bind, SYS_listen, SYS_accept, SYS_accept4})
        filter.refuse(call, EACCES);
    for (long call : {SYS_execve, SYS_execveat, SYS_fork, SYS_vfork, SYS_unshare, SYS_setns})
        filter.refuse(call, EPERM);
    // A new thread is a clone that shares the thread group; clone3 is
    // refused as missing, so the C library falls back to clone.
#ifdef SYS_clone3
    filter.refuse(SYS_clone3, ENOSYS);
#endif
    filter.allowWithBit(SYS_clone, 0, CLONE_THREAD, EPERM);
    if (!files)
        return;
    for (long call : {SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, SYS_tkill, SYS_kcmp})
        filter.refuse(call, EPERM);
#ifdef SYS_pidfd_getfd
    filter.refuse(SYS_pidfd_getfd, EPERM);
#endif
#ifdef SYS_pidfd_send_signal
    filter.refuse(SYS_pidfd_send_signal, EPERM);
#endif
    filter.allowForSelf(SYS_kill, 0, true);
    filter.allowForSelf(SYS_tgkill, 0, false);
    filter.allowForSelf(SYS_rt_sigqueueinfo, 0, false);
    filter.allowForSelf(SYS_rt_tgsigqueueinfo, 0, false);
    // Interfaces that would bypass the filter, or reach the kernel's
    // insides.
    for (long call : {SYS_io_uring_setup, SYS_io_uring_enter, SYS_io_uring_register, SYS_bpf, SYS_perf_event_open,
                      SYS_userfaultfd, SYS_keyctl, SYS_add_key, SYS_request_key})
        filter.refuse(call, ENOSYS);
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
    // The C library's fstat asks by an open descriptor and an empty name.
    filter.allowWithBit(SYS_newfstatat, 3, AT_EMPTY_PATH, EACCES);
    filter.allowWithBit(SYS_statx, 2, AT_EMPTY_PATH, EACCES);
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

void confineProcess(pid_t parent, ConfinementReport* report)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The program may have gone before the line above: then the host was
    // handed to another parent.
    if (parent > 0 && ::getppid() != parent)
        ::_exit(0);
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
}

void confineCalls(ConfinementReport* report)
{
#if defined(__x86_64__)
    Filter filter(::getpid());
    buildFilter(filter, !kSanitized);
    std::vector<sock_filter> code = filter.program();
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0) {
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
