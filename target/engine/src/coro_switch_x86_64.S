/* void zpr_coro_switch(void **save_sp, void *load_sp)
 * Saves the callee-saved registers, MXCSR and the x87 control word of the running context
 * on its stack, stores the stack pointer through save_sp, and continues the context whose
 * stack pointer is load_sp. The frame layout is the one co_create lays out. */
        .text
        .globl  zpr_coro_switch
        .type   zpr_coro_switch, @function
zpr_coro_switch:
        .cfi_startproc
        pushq   %rbp
        pushq   %rbx
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        subq    $16, %rsp
        stmxcsr 8(%rsp)
        fnstcw  (%rsp)
        movq    %rsp, (%rdi)
        movq    %rsi, %rsp
        ldmxcsr 8(%rsp)
        fldcw   (%rsp)
        addq    $16, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %rbx
        popq    %rbp
        /* A jump, not ret: the return goes to another stack, and a ret would leave the
         * processor's return predictions one off for every return after it. */
        popq    %r8
        jmp     *%r8
        .cfi_endproc
        .size   zpr_coro_switch, .-zpr_coro_switch
        .section .note.GNU-stack,"",@progbits
