/* ForceLaw.h: the C interface of a compiled force law, a function that a
 * servo loop (ServoLoop with a CompiledEffect) calls once every cycle, on its
 * own real-time thread.
 *
 *     void law(const double* input, const double* parameters, double* force);
 *
 * input       TREVU_FORCE_LAW_INPUT_SIZE doubles: the cycle, laid out as the
 *             TREVU_FORCE_LAW_* indices below say (units: s, m, m/s).
 * parameters  TREVU_FORCE_LAW_PARAMETERS doubles: the effect's parameters as
 *             the program last set them, published whole between two cycles
 *             (never half of one set and half of the next); unset ones are 0.
 * force       three doubles, x, y, z in newtons, zero on entry: the law
 *             writes its force there.
 *
 * The loop treats the force as any effect's: summed with the others, limited
 * to the loop's max_force, and zero when any component is not finite (and
 * counted in the loop's nonfinite statistic).
 *
 * Rules for the function, since it runs inside the loop's cycle:
 * - return quickly (a few microseconds at most: a slow law makes the loop late);
 * - allocate nothing, take no lock, make no system call, and never call into
 *   the Python interpreter: a ctypes callback made from a Python function
 *   would take the interpreter lock, and is refused when it is given;
 * - keep no pointer to input, parameters or force past the call.
 * Such a function is compiled C (`cc -shared`), or a numba `cfunc` with the
 * signature `void(CPointer(float64), CPointer(float64), CPointer(float64))`.
 */
#ifndef TREVU_HARDWAREAPI_SERVO_FORCELAW_H
#define TREVU_HARDWAREAPI_SERVO_FORCELAW_H

#ifdef __cplusplus
extern "C" {
#endif

/* The input block. */
#define TREVU_FORCE_LAW_TIME 0        /* s since the loop started */
#define TREVU_FORCE_LAW_POSITION 1    /* x, y, z at 1, 2, 3 (m) */
#define TREVU_FORCE_LAW_VELOCITY 4    /* x, y, z at 4, 5, 6 (m/s) */
#define TREVU_FORCE_LAW_ORIENTATION 7 /* the handle's quaternion q0..q3 at 7..10 */
#define TREVU_FORCE_LAW_BUTTONS 11    /* the handle's buttons, a bit set (0 to 7) */
#define TREVU_FORCE_LAW_HAS_HANDLE 12 /* 1 when 7..11 come from a handle, else 0 (and they are 0) */
#define TREVU_FORCE_LAW_PERIOD 13     /* the loop's period, s */
/* 14 and 15 are 0, kept for later fields. */
#define TREVU_FORCE_LAW_INPUT_SIZE 16

/* The parameter block. */
#define TREVU_FORCE_LAW_PARAMETERS 16

typedef void (*TrevuForceLaw)(const double* input, const double* parameters, double* force);

#ifdef __cplusplus
}
#endif

#endif /* TREVU_HARDWAREAPI_SERVO_FORCELAW_H */
