/* The multiprocessor start: topology check, optional processors, link synchronisation,
 * connection matrix, start barrier and the routing of the common lines. A topology is
 * per processor four {partner processor, partner port} entries of ints. */
#ifndef ZPR_VTVL_MP_H
#define ZPR_VTVL_MP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTVL_MP_VCM_ID 4619
#define VTVL_MP_OPT_VCM_ID 4620
#define VTVL_CFG_HW_CHECK_COUNTER 0x250u
#define VTVL_CFG_CORES 0x4ACu

/* Optional-member section the host writes into the configuration block. */
#define VTVL_MP_OPT_SECTION 0x7000u
#define VTVL_MP_OPT_VERSION_HIGH 0x04u
#define VTVL_MP_OPT_VERSION_LOW 0x08u
#define VTVL_MP_OPT_OFFS 0x0Cu
#define VTVL_MP_OPT_SIZE 0x10u
#define VTVL_MP_OPT_RTP_VALID 0x18u
#define VTVL_MP_OPT_HOST_VALID 0x20u
#define VTVL_MP_OPT_RTP_VALID_WORD 0xDCE7A56Bu
#define VTVL_MP_OPT_HOST_VALID_WORD 0xB5ECF013u
#define VTVL_MP_OPT_CONSUMED 0u /* the host valid word once the board has applied the section */

extern int32_t *vtvl_mp_connections; /* torlib_num_cpus x torlib_num_cpus link ports, -1 none */

int mp_topology_check(int count, const int *topology);
void vtvl_mp_optional_cpu_reduce(int count, int *topology, int *kinds);
int vtvl_mp_connection_matrix(int count, const int *topology, int32_t *matrix);
int vtvl_mp_init(int count, int own, const int *topology, double period, double timeout_s, int attempts);
int vtvl_mp_xc_init(int count, int own, const int *topology, double timeout_s, int attempts);
int vtvl_mp_gl_synchronize(int count, int own, const int *topology, double timeout_s, int attempts);
void vtvl_mp_synchronize(void);
void vtvl_mp_synchronize_timeout(double seconds);
void vtvl_mp_global_srt_init(double period, void (*handler)(void));
void vtvl_mp_route_mat(void);
void vtvl_mp_route_syncin(void);
void vtvl_mp_route_syncout(void);
int vl_has_incomming_MAT_trigger(unsigned port);
void remove_all_incomming_MAT_trigger(void);
int MC_has_incomming_MAT_trigger(void);
int is_master_on_mc_board(void);

/* Virtual links' side of the start (vvl_topology.c). */
int iVvlConfigureTopology(int own, const int *topology, double timeout_s, int tries);
int iGetCoreById(int processor);

#ifdef __cplusplus
}
#endif
#endif
