/* The extended I/O application of the FPGA module model (zpr_sim_fpga3741.h): the converter
 * model at + 0x2000 and the digital I/O model at + 0x4000, each plugged into the slot and
 * reached through the FPGA module's cells. The two blocks set their own bits of the one
 * sub-interrupt flag word (converter 0-3, digital I/O 4-7), which the unit clears by writing
 * them back. */
#include <stdlib.h>

#include "sim_internal.h"
#include "zpr_sim_adc3741.h"
#include "zpr_sim_dio3741.h"
#include "zpr_sim_fpga3741.h"
#include "zpr_sim_modwin3741.h"

#define ADC_BASE 0x2000u
#define DIO_BASE 0x4000u
#define DIO_END 0x6000u
#define SUBINT_FLAGS 0xC08u
#define SUBINT_ACK 0xC10u
#define ADC_BITS 0x0Fu
#define DIO_BITS 0xF0u

static void start(unsigned slot) {
  if (sim_adc3741_set(slot, ADC_BASE, NULL) != 0 || sim_dio3741_set(slot, DIO_BASE) != 0) {
    sim_log("VT3741 FPGA module: slot %u runs the extended I/O application without its blocks", slot);
    return;
  }
  /* The unit description's inputs; entries for other slots are taken again unchanged. */
  const char *waves = getenv("ZPR_SIM_ADC3741"), *inputs = getenv("ZPR_SIM_DIO3741");
  if (waves) (void)sim_adc3741_waves(waves);
  if (inputs && sim_dio3741_inputs(inputs) != 0) sim_log("VT3741 DIO block: ZPR_SIM_DIO3741 has entries it cannot take");
}

static const sim_vt3741_module_ops *block(unsigned slot, uint32_t off, void **ctx) {
  if (off >= DIO_BASE && off < DIO_END) return sim_dio3741_ops(slot, ctx);
  if (off >= ADC_BASE && off < DIO_BASE) return sim_adc3741_ops(slot, ctx);
  return NULL;
}

static uint16_t joined(unsigned slot, uint32_t adc_cell, uint32_t dio_cell) {
  void *a = NULL, *d = NULL;
  const sim_vt3741_module_ops *adc = sim_adc3741_ops(slot, &a), *dio = sim_dio3741_ops(slot, &d);
  const uint32_t v = (adc ? adc->read(a, ADC_BASE + adc_cell, 16) & ADC_BITS : 0) |
                     (dio ? dio->read(d, DIO_BASE + dio_cell, 16) & DIO_BITS : 0);
  return (uint16_t)v;
}

static void split(unsigned slot, uint32_t adc_cell, uint32_t dio_cell, uint16_t v) {
  void *a = NULL, *d = NULL;
  const sim_vt3741_module_ops *adc = sim_adc3741_ops(slot, &a), *dio = sim_dio3741_ops(slot, &d);
  if (adc) adc->write(a, ADC_BASE + adc_cell, v & ADC_BITS, 16);
  if (dio) dio->write(d, DIO_BASE + dio_cell, v & DIO_BITS, 16);
}

static int app_read(unsigned slot, uint32_t off, uint16_t *out) {
  if (off == SUBINT_FLAGS) *out = joined(slot, ADCCONV_SUBINT_FLAG, DIO3741_SUBINT_FLAG);
  else if (off == SUBINT_ACK) *out = joined(slot, ADCCONV_SUBINT_ACK, DIO3741_SUBINT_ACK);
  else {
    void *ctx = NULL;
    const sim_vt3741_module_ops *b = block(slot, off, &ctx);
    if (!b) return 0;
    *out = (uint16_t)b->read(ctx, off, 16);
  }
  return 1;
}

static int app_write(unsigned slot, uint32_t off, uint16_t v) {
  if (off == SUBINT_FLAGS) split(slot, ADCCONV_SUBINT_FLAG, DIO3741_SUBINT_FLAG, v);
  else if (off == SUBINT_ACK) split(slot, ADCCONV_SUBINT_ACK, DIO3741_SUBINT_ACK, v);
  else {
    void *ctx = NULL;
    const sim_vt3741_module_ops *b = block(slot, off, &ctx);
    if (!b) return 0;
    b->write(ctx, off, v, 16);
  }
  return 1;
}

const struct sim_fpga3741_app sim_xio3741_app = {
    .id_high = 0x887E8D6Bu, .id_low = 0x0053E456u, .start = start, .read = app_read, .write = app_write};
