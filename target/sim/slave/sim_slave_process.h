/* What every slave process beside a launched board shares (zpr_mslave, zpr_ecuslave,
 * zpr_rendix): it maps the one memory object the launcher made for it, and serves the
 * board's doorbells on the board's time until it is asked to end or its launcher is gone.
 * The doorbell words have the same names in every such object's header. */
#ifndef ZPR_SIM_SLAVE_PROCESS_H
#define ZPR_SIM_SLAVE_PROCESS_H

#include <stddef.h>
#include <stdint.h>

typedef struct sim_slave_doorbell {
  uint32_t *launcher_pid, *slave_pid;
  uint32_t *rung, *served;                    /* doorbells rung by the board, served by the slave */
  uint32_t *slave_sleeping, *master_sleeping; /* 1 while that side waits on the other's word */
  uint32_t *stop;                             /* 1: the slave process ends */
} sim_slave_doorbell;

#define SIM_SLAVE_DOORBELL(h)                                                                                \
  ((sim_slave_doorbell){&(h)->launcher_pid, &(h)->slave_pid, &(h)->rung, &(h)->served, &(h)->slave_sleeping, \
                        &(h)->master_sleeping, &(h)->stop})

/* The object name of size bytes mapped for reading and writing; NULL when it cannot be
 * opened (said on stderr under the program's name) or mapped. */
void *sim_slave_map(const char *program, const char *name, size_t size);

/* Publishes this process's id: the slave is ready for doorbells. */
void sim_slave_ready(const sim_slave_doorbell *d);

/* Serves each doorbell with serve(ctx) until stop is set, or until the launcher is gone;
 * then the object gone_unlink names (NULL: none) is removed, which nobody else will. */
void sim_slave_run(const sim_slave_doorbell *d, void (*serve)(void *ctx), void *ctx, const char *gone_unlink);

#endif
