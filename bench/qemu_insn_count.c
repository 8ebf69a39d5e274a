// A plugin for qemu-arm (user mode) that counts the guest's instructions and system calls, for the
// board cost estimate (board_view_bench): `qemu-arm -plugin qemu_insn_count.so,out=FILE ...`
// writes "instructions N", "syscalls N" and "syscall NUMBER COUNT" lines to FILE when the program
// ends. Only user-mode instructions are counted; the kernel's share of each system call is not.
//
// The few functions of QEMU's plugin interface it uses are declared here (Debian's qemu-user
// exports them but ships no header); their C signatures are QEMU's plugin API of version 1.

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
typedef void (*tb_trans_cb)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*vcpu_udata_cb)(unsigned int vcpu_index, void* userdata);
typedef void (*udata_cb)(qemu_plugin_id_t id, void* userdata);
typedef void (*syscall_cb)(qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num, uint64_t a1, uint64_t a2,
                           uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, tb_trans_cb cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, vcpu_udata_cb cb, enum qemu_plugin_cb_flags flags,
                                          void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id, syscall_cb cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, udata_cb cb, void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

// One counter per guest thread (QEMU's vCPU index in user mode), so no two threads share one.
enum { max_threads = 4096, max_syscall = 1024 };
static uint64_t instructions[max_threads];
static _Atomic uint64_t syscalls[max_syscall];
static _Atomic uint64_t syscalls_other;
static char out_path[4096];

static void on_tb_exec(unsigned int vcpu, void* insns) {
  instructions[vcpu % max_threads] += (uintptr_t)insns;
}

static void on_tb_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_cb(tb, on_tb_exec, QEMU_PLUGIN_CB_NO_REGS,
                                       (void*)(uintptr_t)qemu_plugin_tb_n_insns(tb));
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
  (void)id, (void)vcpu, (void)a1, (void)a2, (void)a3, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
  if (num >= 0 && num < max_syscall)
    atomic_fetch_add(&syscalls[num], 1);
  else
    atomic_fetch_add(&syscalls_other, 1);
}

static void on_guest_exit(qemu_plugin_id_t id, void* userdata) {
  (void)id, (void)userdata;
  FILE* out = fopen(out_path, "w");
  if (out == NULL) return;
  uint64_t total = 0, calls = atomic_load(&syscalls_other);
  for (int k = 0; k < max_threads; ++k) total += instructions[k];
  for (int k = 0; k < max_syscall; ++k) calls += atomic_load(&syscalls[k]);
  fprintf(out, "instructions %llu\nsyscalls %llu\n", (unsigned long long)total, (unsigned long long)calls);
  for (int k = 0; k < max_syscall; ++k)
    if (atomic_load(&syscalls[k]) > 0) fprintf(out, "syscall %d %llu\n", k, (unsigned long long)atomic_load(&syscalls[k]));
  fclose(out);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                                               char** argv) {
  (void)info;
  for (int k = 0; k < argc; ++k)
    if (strncmp(argv[k], "out=", 4) == 0) snprintf(out_path, sizeof out_path, "%s", argv[k] + 4);
  if (out_path[0] == '\0') {
    fprintf(stderr, "qemu_insn_count: give out=FILE\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_tb_translate);
  qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
  qemu_plugin_register_atexit_cb(id, on_guest_exit, NULL);
  return 0;
}
