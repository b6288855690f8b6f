/* The unit's information records as a tree of entries in the version registry, the
 * reported topology identifier, the unit's clock and I/O PLD version, and the unit module's
 * entries. Parents are the entries this unit's walk made, not the first of an identifier,
 * so that every unit's records hang below its own system entry. Names are cut at 31
 * characters (the registry's name field). The slave list is walked only inside the copy
 * the information section holds; a record that runs past it rejects the unit as one
 * without a topology does. */
#include <stdio.h>

#include "vtrxcu.h"
#include "vtvcm.h"

/* Builds the registry entries that describe a unit, from the records the unit sent and from the
   master's own version numbers. vtrxcu_board_vcm_register steps through the record list and hands
   each record to record, which adds labels below the current system, unit or module entry and
   moves that position on. On the way the topology identifier goes to the caller and the clock and
   I/O PLD version go to per-unit globals that other code reads. The information section must be
   stored in VtRxcuInfoSecPtr first; vtrxcu_vcm_register then adds the module's entries. */
#define RXCU_MODULE_ID 5394
#define RXCU_MASTER_PROTOCOL_ID 5395

typedef vcm_module_descriptor_struct vcm_entry;

/* Position of the walk. The system entry stays fixed, while unit and module move to the newest
   entry of their kind, so the order of the records decides the parents. */
struct walk {
  VtRxcuHandle *h;
  uint32_t slot;
  vcm_entry *system, *unit, *module; /* the current entries */
};

static void no_memory(uint32_t slot) {
  vtrxcu_fatal(30725, slot, VTRXCU_TAG " Init: memory allocation error", (unsigned long)slot);
}

/* Shared by a broken record list and a list without topology or clock, so this message does not
   always mean a differing identifier. */
static void topology_rejected(uint32_t slot) {
  vtrxcu_fatal(30729, slot, VTRXCU_TAG " Init: unequal TopologyID for Rendix system send by slave", (unsigned long)slot);
}

/* An entry below parent (null: the top level), ready; version values: major, minor,
 * sub-version and type as their low byte. */
static vcm_entry *entry(uint32_t slot, int32_t id, vcm_entry *parent, const char *name, const uint16_t *v,
                        uint32_t flags) {
  static const uint16_t none[6] = {0};
  /* A label has no version, so six zero words stand in; otherwise v must point to six readable
     words. */
  if (!v) v = none;
  vcm_entry *e = vcm_module_register(id, parent, name, v[0] & 0xFFu, v[1] & 0xFFu, v[2] & 0xFFu, v[3] & 0xFFu, v[4],
                                     v[5], flags, 0);
  if (!e) no_memory(slot);
  vcm_module_status_set(e, 1);
  return e;
}

static vcm_entry *label(struct walk *w, int32_t id, vcm_entry *parent, const char *name) {
  return entry(w->slot, id, parent, name, NULL, VTRXCU_VCM_LABEL);
}

/* The high byte is the major number and the low four bits the minor: 0x0203 shows as 2.3. Bits 4
   to 7 are not shown. */
static void version_label(struct walk *w, int32_t id, vcm_entry *parent, const char *prefix, uint16_t v) {
  char name[64];
  snprintf(name, sizeof name, "%s: %d.%d", prefix, v >> 8, v & 0xF);
  label(w, id, parent, name);
}

static void system_name(char *out, size_t len, const VtRxcuHandle *h) {
  vtrxcu_board_system_name(out, len, h->boardNumber, (unsigned)h->channel->channel);
}

static void engineering_tree(struct walk *w, const VtMscInfoSection *s) {
  /* The slave words hold versions in groups of six, starting at words 0, 6, 12 and 18; word 31 is
     the number in the customer label. */
  const uint16_t *b = s->slave;
  char name[64];
  vcm_entry *top = label(w, 0x5000, NULL, "Engineering Software");
  system_name(name, sizeof name, w->h);
  vcm_entry *system = label(w, 0x1500, top, name);
  const unsigned p = b[31];
  /* The shorter prefix makes room for a fifth digit: 1234 gives PE01601234 and 12345 gives
     PE01612345. The identifier below switches at the same limit. */
  snprintf(name, sizeof name, p < 10000 ? "PE0160%u Customer Support" : "PE016%u Customer Support", p);
  vcm_entry *customer = label(w, p < 10000 ? 0x1522 : 0x1521, system, name);
  vcm_entry *appl = entry(w->slot, 0x151E, customer, "MPC565 Custom Appl Version:", &b[18], VTRXCU_VCM_ENGINEERING);
  entry(w->slot, 0x1520, appl, "based on MPC565 Appl Version:", &b[12], VTRXCU_VCM_ENGINEERING);
  vcm_entry *slave = entry(w->slot, 0x151D, appl, "Eng Slave Protocol Version", &b[6], VTRXCU_VCM_ENGINEERING);
  entry(w->slot, 0x1523, slave, "based on Slave Protocol Version:", &b[0], VTRXCU_VCM_ENGINEERING);
  /* A custom major version of 0 means there is no custom module, and its three entries are left
     out. */
  if (VTRXCUCustVerMAR != 0) {
    const uint16_t cust[6] = {(uint16_t)VTRXCUCustVerMAR, (uint16_t)VTRXCUCustVerMIR, (uint16_t)VTRXCUCustVerMAI,
                              (uint16_t)VTRXCUCustVerSPB, (uint16_t)VTRXCUCustVerSPN, (uint16_t)VTRXCUCustVerPLV};
    const uint16_t eng[6] = {(uint16_t)VTRXCUEngProtocolVerMAR, (uint16_t)VTRXCUEngProtocolVerMIR,
                             (uint16_t)VTRXCUEngProtocolVerMAI, (uint16_t)VTRXCUEngProtocolVerSPB,
                             (uint16_t)VTRXCUEngProtocolVerSPN, (uint16_t)VTRXCUEngProtocolVerPLV};
    vcm_entry *module = entry(w->slot, 0x1525, customer, "Rendix Custom Module", cust, VTRXCU_VCM_ENGINEERING);
    vcm_entry *master = entry(w->slot, 0x151C, module, "Eng Master Protocol Version", eng, VTRXCU_VCM_ENGINEERING);
    entry(w->slot, 0x1524, master, "based on Master Protocol Version:", s->version[0], VTRXCU_VCM_ENGINEERING);
  }
}

static void bfw_version(struct walk *w, uint16_t w0, uint16_t w1) {
  char name[64];
  /* Bits 8 to 11 of the second word choose the form. With w0 0x0104, w1 0x0A20 shows as 1.4a2,
     using bits 4 to 7, and w1 0x3000 shows as 1.4.3, using the top four bits. */
  const unsigned t = (w1 >> 8) & 0xF;
  if (t == 10 || t == 11)
    snprintf(name, sizeof name, "MPC565 Bfw Version: %d.%d%s%d", w0 >> 8, w0 & 0xF, t == 10 ? "a" : "b",
             (w1 >> 4) & 0xF);
  else snprintf(name, sizeof name, "MPC565 Bfw Version: %d.%d.%d", w0 >> 8, w0 & 0xF, w1 >> 12);
  label(w, 0x1507, w->module, name);
}

/* One record; data holds its L words. */
static void record(struct walk *w, const VtMscInfoSection *s, uint16_t id, uint16_t n, const uint16_t *d,
                   uint16_t *topology, int *topology_seen) {
  const unsigned u = vtrxcu_unit_index(w->h);
  char name[160];
  /* Identifier 0x1508 may come without data because its case reads the section's slave words, not
     d. */
  if (n == 0 && id != 0x1508) return; /* a record without its data word: nothing to show */
  switch (id) {
    case 0x1501:
      *topology = d[0];
      *topology_seen = 1;
      snprintf(name, sizeof name, "TopologyID: 0x%X", d[0]);
      label(w, 0x1501, w->system, name);
      break;
    case 0x1502:
    case 0x1503:
    case 0x1504:
      /* Later unit-level records hang below this entry. The module position is left alone until
         the next module record. */
      w->unit = label(w, id, w->system, id == 0x1502 ? "Control Unit" : id == 0x1503 ? "Power Unit" : "SC Unit");
      snprintf(name, sizeof name, "Layer: %d", d[0]);
      label(w, 0x1505, w->unit, name);
      break;
    case 0x1506: version_label(w, id, w->unit, "Board Version", d[0]); break;
    case 0x1516:
      /* The raw word is kept for the unit; only the label splits it into major and minor. */
      VtRxcu3761IOFPGAVer[u] = d[0];
      version_label(w, id, w->unit, "I/O PLD Version", d[0]);
      break;
    case 0x1509:
    case 0x150A:
    case 0x150B:
    case 0x150E:
    case 0x1515:
      snprintf(name, sizeof name, "%s: %d",
               id == 0x1509   ? "Com Module Type"
               : id == 0x150E ? "Processor Module Type"
               : id == 0x1515 ? "Transceiver Module Type"
                              : "Module Type",
               d[0]);
      w->module = label(w, id, w->unit, name);
      break;
    case 0x150F: {
      int at = snprintf(name, sizeof name, "Slot Number: %d", d[0]);
      /* snprintf returns the length it wanted, so at can pass the buffer size; the test stops the
         loop before the offset leaves name. Words 2, 3, 4 give "Slot Number: 2, 3, 4". */
      for (uint16_t k = 1; k < n && at > 0 && (size_t)at < sizeof name; ++k)
        at += snprintf(name + at, sizeof name - (size_t)at, ", %d", d[k]);
      label(w, id, w->module, name);
      break;
    }
    case 0x1510: version_label(w, id, w->module, "Version", d[0]); break;
    case 0x1511: {
      if (n < 2) return;
      /* High word first: 0x0262 and 0x5A00 make 40000000, shown as 40 MHz. VtRxcuClockFreq keeps
         the latest unit's clock, the array one per unit, which the load measurement uses. */
      const int32_t clock = (int32_t)((uint32_t)d[0] << 16 | d[1]);
      VtRxcuClockFreq = clock;
      VtRxcuUnitClockFreq[u] = clock;
      snprintf(name, sizeof name, "Clock: %.0lf MHz", clock / 1000000.0);
      label(w, id, w->module, name);
      break;
    }
    case 0x1517: version_label(w, id, w->module, "I/O PLD Version", d[0]); break;
    case 0x1518: version_label(w, id, w->module, "System PLD Version", d[0]); break;
    case 0x1519:
    case 0x151A:
    case 0x151B: version_label(w, id, w->module, "PLD Version", d[0]); break;
    case 0x1507:
      if (n >= 2) bfw_version(w, d[0], d[1]);
      break;
    case 0x1508: {
      /* A nonzero word 18, the custom application's major version, adds the engineering tree
         besides the normal entries. */
      if (s->slave[18] != 0) engineering_tree(w, s);
      vcm_entry *appl = entry(w->slot, 0x1508, w->module, "MPC565 Appl Version:", &s->slave[12], 0);
      entry(w->slot, 0x1514, appl, "Slave Protocol Version", &s->slave[0], 0);
      break;
    }
    /* Unknown identifiers are skipped; the walk still steps over their data by the record's
       length. */
    default: break;
  }
}

/* topology_id is written only when a 0x1501 record is met, so the caller sets it beforehand.
   Broken lists end in topology_rejected, which must not return, as the loop would read on past the
   copy. */
void vtrxcu_board_vcm_register(VtRxcuHandle *h, uint16_t *topology_id) {
  const unsigned u = vtrxcu_unit_index(h);
  const VtMscInfoSection *s = VtRxcuInfoSecPtr[u];
  struct walk w = {h, vtrxcu_slot_code(h->channel->context), NULL, NULL, NULL};
  char name[64];
  system_name(name, sizeof name, h);
  /* All three positions start at the system entry, so a record that comes before its unit or
     module still has a parent. */
  w.system = w.unit = w.module = label(&w, 0x1500, NULL, name);
  /* Cleared so that the test after the loop can tell whether this walk brought a clock. */
  VtRxcuUnitClockFreq[u] = 0.0;
  int seen = 0;
  const uint16_t *list = s ? s->features : NULL;
  const uint32_t words = list ? s->feature_words : 0;
  /* Records from word 2; each must lie inside the copy, and the list must end inside it. */
  for (uint32_t i = 2;;) {
    /* A null section or list gives 0 words, so 2 + 2 > 0 rejects it before list is read. */
    if (i + 2 > words) topology_rejected(w.slot);
    const uint16_t id = list[i], n = list[i + 1];
    if (i + 2u + n > words) topology_rejected(w.slot);
    record(&w, s, id, n, &list[i + 2], topology_id, &seen);
    /* A record at word 2 with two data words fills words 2 to 5, and the next starts at 6. Even
       one without data moves i by 2, so the walk comes to an end. */
    i += 2u + n;
    if (i >= words) topology_rejected(w.slot);
    if (list[i] == 0xFFFF) break;
  }
  if (!seen || VtRxcuUnitClockFreq[u] == 0.0) topology_rejected(w.slot);
}

void vtrxcu_vcm_register(VtRxcuHandle *h) {
  const uint32_t slot = vtrxcu_slot_code(h->channel->context);
  static const uint16_t module[6] = {1, 10, 1, 15, 0, 0};
  vcm_entry *e = entry(slot, RXCU_MODULE_ID, vcm_module_find(VTRXCU_TORLIB_ID, NULL), "Rendix Module", module, 0);
  const VtMscInfoSection *s = VtRxcuInfoSecPtr[vtrxcu_unit_index(h)];
  /* Without a section the version shows as zeros. */
  entry(slot, RXCU_MASTER_PROTOCOL_ID, e, "Master Protocol Version", s ? s->version[0] : NULL, 0);
}
