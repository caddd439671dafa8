/* The floor of a process: no C library, no start-up code, nothing but the
   system call that ends it. Whatever a program costs beyond this is its own
   and its C library's. */
#if defined(__x86_64__)
__attribute__((naked, noreturn)) void _start(void)
{
    __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
}
#elif defined(__aarch64__)
__attribute__((naked, noreturn)) void _start(void)
{
    __asm__ volatile("mov x8, #93\n\tmov x0, #0\n\tsvc #0");
}
#else
#error "the floor program knows the exit system call of x86-64 and arm64 only"
#endif
