/* The start-up limit: a process that links no C library at all. Its entry
   point only asks the kernel to end it (x86-64 Linux, exit with status 0). */
void _start(void) {
  __asm__ volatile("mov $60, %eax\n\txor %edi, %edi\n\tsyscall");
}
