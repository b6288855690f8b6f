/* The handle database: every object the host may name is found by its board address.
 * Bodiless objects (clients, host-made managers) all carry -1 and so share one key; the
 * newest node of a key is in front, so that is the one found and the one deleted. */
#include "vtdaq.h"
#include "vtmem.h"

vtdaq_database *VtDaq_CreateDatabase(uint32_t buckets) {
  if (buckets != VTDAQ_BUCKETS) return 0;
  vtdaq_database *db = torlib_calloc(1, sizeof *db);
  if (db) db->bucket_count = buckets;
  return db;
}

uint32_t VtDaq_Hash(uint32_t key) { return (key / 8u) % VTDAQ_BUCKETS; }

int VtDaq_FindKey(vtdaq_database *db, uint32_t key, vtdaq_entry *out) {
  if (!db) return 2;
  for (vtdaq_node *n = db->buckets[VtDaq_Hash(key)]; n; n = n->next)
    if (n->key == key) {
      if (out) *out = *n->entry;
      return 0;
    }
  return 2;
}

int VtDaq_InsertKey(vtdaq_database *db, uint32_t key, vtdaq_entry *entry) {
  if (!db) return 1;
  vtdaq_node *n = torlib_malloc(sizeof *n);
  if (!n) return 1;
  n->key = key;
  n->entry = entry;
  vtdaq_node **head = &db->buckets[VtDaq_Hash(key)];
  n->next = *head;
  *head = n;
  db->count++;
  return 0;
}

int VtDaq_DeleteKey(vtdaq_database *db, uint32_t key) {
  if (!db) return 2;
  for (vtdaq_node **p = &db->buckets[VtDaq_Hash(key)]; *p; p = &(*p)->next)
    if ((*p)->key == key) {
      vtdaq_node *n = *p;
      *p = n->next;
      torlib_free(n->entry->handle);
      torlib_free(n->entry);
      torlib_free(n);
      db->count--;
      return 0;
    }
  return 2;
}

static int find(const VtDaq_ObjectHandle *handle, vtdaq_entry *e) {
  vtdaq_manager *m = VtDaq_Manager();
  return handle && m ? VtDaq_FindKey(m->db, handle->object, e) : 2;
}

uint32_t VtDaq_GetObjectAddress(const VtDaq_ObjectHandle *handle) {
  vtdaq_entry e;
  return find(handle, &e) == 0 ? e.object : 0;
}

uint32_t VtDaq_GetObjectType(const VtDaq_ObjectHandle *handle) {
  vtdaq_entry e;
  return find(handle, &e) == 0 ? e.kind : 0;
}
