/* Parameters of zadirera, in block order (exported globals). */
#include "zadirera.h"

/* Initial tunables, addressed by rtmodel.h as one block of twelve starting here. */
real_T zadirera_Setpoint = 1.0;
real_T zadirera_Disturbance = 0.0;
real_T zadirera_StimWaveForm = 0.0;
real_T zadirera_StimAmplitude = 0.0;
real_T zadirera_StimFrequency = 1.0;
real_T zadirera_Kp = 2.0;
real_T zadirera_Ki = 10.0;
real_T zadirera_UMax = 10.0;
real_T zadirera_UMin = -10.0;
real_T zadirera_PlantGain = 1.5;
/* Divisor, so nonzero: h / T = 0.001 / 0.05 = 0.02 per step. */
real_T zadirera_PlantTimeConst = 0.05;
real_T zadirera_OutputLimit = 100.0;
