/* The VT3626 register window and on-board UART: every offset, address and bit field named
 * once, for the simulator's device models (which switch on offsets) and the board
 * library's drivers (which reach the addresses). Plain constants only. */
#ifndef ZPR_VT3626_REGS_H
#define ZPR_VT3626_REGS_H

/* ---- register window: 4 KB of 32-bit registers -------------------------------------- */

#define VT3626_REG_BASE 0x10000000u
#define VT3626_REG_SIZE 0x1000u

/* Offsets in the window. */
#define VT3626_REG_INT_FLAGS 0x004u   /* read pending, write 1 = acknowledge */
#define VT3626_REG_INT_MASK 0x008u    /* bit set = masked; resets to all ones */
#define VT3626_REG_INT_BUSACK 0x00Cu  /* acknowledge of bus lines 3..10 */
#define VT3626_REG_INT_HIGHEST 0x010u /* bits 27..31: lowest-numbered pending source */
#define VT3626_REG_TIMER_CTRL 0x018u  /* timer control word, see VT3626_CTRL_* */
#define VT3626_REG_TIMER_A_COUNT 0x01Cu
#define VT3626_REG_TIMER_A_PERIOD 0x020u
#define VT3626_REG_TIMER_B_COUNT 0x024u
#define VT3626_REG_TIMER_B_COMPARE 0x028u
#define VT3626_REG_WD_SERVICE 0x02Cu
#define VT3626_REG_TB_PER_MACRO 0x038u /* micro ticks per macro tick */
#define VT3626_REG_TB_MICRO_DOWN 0x040u
#define VT3626_REG_TB_MACRO_COUNT 0x044u
#define VT3626_REG_WD_PERIOD 0x048u
#define VT3626_REG_TIMER_D_COUNT 0x050u
#define VT3626_REG_TIMER_D_PERIOD 0x054u
#define VT3626_REG_BOOT_STATE 0x058u
#define VT3626_REG_INT_MSG_MASK 0x074u /* second generation: bit per core = FPGA message off */
#define VT3626_REG_HT_IRQ_ADDRESS 0x080u
#define VT3626_REG_HT_IRQ_DATA 0x084u
#define VT3626_REG_HT_IRQ_CONTROL 0x088u

/* The same registers as board addresses. */
#define VT3626_REG(offset) (VT3626_REG_BASE + (offset))
#define VT3626_INT_FLAGS VT3626_REG(VT3626_REG_INT_FLAGS)
#define VT3626_INT_MASK VT3626_REG(VT3626_REG_INT_MASK)
#define VT3626_INT_BUSACK VT3626_REG(VT3626_REG_INT_BUSACK)
#define VT3626_INT_HIGHEST VT3626_REG(VT3626_REG_INT_HIGHEST)
#define VT3626_TIMER_CTRL VT3626_REG(VT3626_REG_TIMER_CTRL)
#define VT3626_TIMER_A_COUNT VT3626_REG(VT3626_REG_TIMER_A_COUNT)
#define VT3626_TIMER_A_PERIOD VT3626_REG(VT3626_REG_TIMER_A_PERIOD)
#define VT3626_TIMER_B_COUNT VT3626_REG(VT3626_REG_TIMER_B_COUNT)
#define VT3626_TIMER_B_COMPARE VT3626_REG(VT3626_REG_TIMER_B_COMPARE)
#define VT3626_WD_SERVICE VT3626_REG(VT3626_REG_WD_SERVICE)
#define VT3626_TB_PER_MACRO VT3626_REG(VT3626_REG_TB_PER_MACRO)
#define VT3626_TB_MICRO_DOWN VT3626_REG(VT3626_REG_TB_MICRO_DOWN)
#define VT3626_TB_MACRO_COUNT VT3626_REG(VT3626_REG_TB_MACRO_COUNT)
#define VT3626_WD_PERIOD VT3626_REG(VT3626_REG_WD_PERIOD)
#define VT3626_TIMER_D_COUNT VT3626_REG(VT3626_REG_TIMER_D_COUNT)
#define VT3626_TIMER_D_PERIOD VT3626_REG(VT3626_REG_TIMER_D_PERIOD)
#define VT3626_BOOT_STATE VT3626_REG(VT3626_REG_BOOT_STATE)
#define VT3626_INT_MSG_MASK VT3626_REG(VT3626_REG_INT_MSG_MASK)
#define VT3626_HT_IRQ_ADDRESS VT3626_REG(VT3626_REG_HT_IRQ_ADDRESS)
#define VT3626_HT_IRQ_DATA VT3626_REG(VT3626_REG_HT_IRQ_DATA)
#define VT3626_HT_IRQ_CONTROL VT3626_REG(VT3626_REG_HT_IRQ_CONTROL)

/* Fields of the timer control word. */
#define VT3626_CTRL_INIT_PENDING (1u << 5) /* cleared once the board library is up */
#define VT3626_CTRL_TIMER_A (1u << 6)
#define VT3626_CTRL_TIMER_B (1u << 7)
#define VT3626_CTRL_PRESCALER_SHIFT 8
#define VT3626_CTRL_PRESCALER (7u << VT3626_CTRL_PRESCALER_SHIFT)
#define VT3626_CTRL_WATCHDOG (1u << 12)
#define VT3626_CTRL_TB_MODE1 (1u << 13)
#define VT3626_CTRL_TB_RUN (1u << 16)
#define VT3626_CTRL_IO_ERROR (1u << 17) /* the peripheral bus's I/O error line */
#define VT3626_CTRL_START_LINE (1u << 18) /* the master's start signal, flag of interrupt 19 everywhere */
#define VT3626_CTRL_TIMER_D (1u << 20)

/* The watchdog: a 15-bit period register and a service pair of bytes. */
#define VT3626_WD_PERIOD_MASK 0x7FFFu
#define VT3626_WD_SERVICE_FIRST 0x55u
#define VT3626_WD_SERVICE_SECOND 0xAAu

/* Interrupt lines of the board controller, 1-based (flag bit = line - 1). */
enum {
  VT3626_INT_WATCHDOG = 2,
  VT3626_INT_BUS0 = 3,
  VT3626_INT_BUS7 = 10,
  VT3626_INT_TIMER_A = 11,
  VT3626_INT_TIMER_B = 12,
  VT3626_INT_LINK0 = 13,
  VT3626_INT_LINK3 = 16,
  VT3626_INT_UART = 17,
  VT3626_INT_HOST = 18,
  VT3626_INT_TIMER_D = 24
};
#define VT3626_INT_BUSACK_LINES 0x3FCu /* flag bits of the bus lines 3..10 */

/* ---- on-board UART: 16550 compatible, registers 1 to 8 four bytes apart ------------- */

#define VT3626_UART_BASE 0x12000000u
#define VT3626_UART_SIZE 0x20u
#define VT3626_UART_CLOCK 14745600u
#define VT3626_UART_FIFO 16u

enum {
  VT3626_UART_RBR = 1, /* receive / transmit; divisor latch low with DLAB */
  VT3626_UART_IER = 2, /* divisor latch high with DLAB */
  VT3626_UART_IIR = 3, /* read: identification; write: FIFO control */
  VT3626_UART_LCR = 4,
  VT3626_UART_MCR = 5,
  VT3626_UART_LSR = 6,
  VT3626_UART_MSR = 7,
  VT3626_UART_SCR = 8
};
#define VT3626_UART_OFFSET(reg) (4u * ((reg)-1u))
#define VT3626_UART_REG_OF(offset) ((((offset) >> 2) & 7u) + 1u)

#define VT3626_UART_IER_RX 0x01u
#define VT3626_UART_IER_THRE 0x02u
#define VT3626_UART_IER_LS 0x04u
#define VT3626_UART_IER_MS 0x08u
#define VT3626_UART_IER_ALL 0x0Fu

/* Identification codes, most urgent first, and the FIFO bits beside them. */
#define VT3626_UART_IIR_LINE_STATUS 0x06u
#define VT3626_UART_IIR_RX_DATA 0x04u
#define VT3626_UART_IIR_RX_TIMEOUT 0x0Cu
#define VT3626_UART_IIR_THRE 0x02u
#define VT3626_UART_IIR_MODEM 0x00u
#define VT3626_UART_IIR_NONE 0x01u
#define VT3626_UART_IIR_ID 0x0Fu
#define VT3626_UART_IIR_FIFOS 0xC0u

#define VT3626_UART_FCR_ENABLE 0x01u
#define VT3626_UART_FCR_RX_RESET 0x02u
#define VT3626_UART_FCR_TX_RESET 0x04u
#define VT3626_UART_FCR_TRIGGER_SHIFT 6
#define VT3626_UART_FCR_TRIGGER (3u << VT3626_UART_FCR_TRIGGER_SHIFT)

#define VT3626_UART_LCR_STOP2 0x04u
#define VT3626_UART_LCR_DLAB 0x80u

#define VT3626_UART_MCR_RTS 0x02u
#define VT3626_UART_MCR_AUTOFLOW 0x20u

#define VT3626_UART_LSR_DR 0x01u
#define VT3626_UART_LSR_THRE 0x20u
#define VT3626_UART_LSR_TEMT 0x40u

#define VT3626_UART_MSR_DELTAS 0x0Fu
#define VT3626_UART_MSR_STATES 0xF0u

#endif
