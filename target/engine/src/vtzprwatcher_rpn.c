/* The watcher's condition compiler (operator precedence into a postfix program) and its
 * evaluator. A stage must leave exactly one value: two operands side by side and a comma
 * outside a function's arguments are refused here, so no value is silently dropped; a
 * missing operand still shows at evaluation. */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "vtzprmalloc.h"
#include "vtzprvariable.h"
#include "vtzprwatcher_internal.h"

/* Compiles a condition into a postfix program and runs it. watch_parse reads tokens from left to
   right, sends operands straight to the program and holds operators, functions and parentheses on
   a stack until precedence or a closing token releases them. watch_eval then walks the entries
   from the current stage on with an operand stack, passing a "->" when its stage gave 1.0. The two
   halves are joined by opcode numbers, which must agree between the token tables, opcode_names and
   the apply functions. Variable records outlive an evaluation and carry the previous values that
   the edge functions compare with. */
typedef struct watcher_token {
  char name[32];
  int32_t opcode, kind, arity, assoc, precedence;
} watcher_token;

/* For operators the arity field holds UNARY or BINARY, for functions the real number of arguments;
   emit_token tells them apart by kind. */
enum { UNARY = 0, BINARY = 1, LEFT = 1, RIGHT = 2 };

/* A higher precedence binds tighter, so "a ^^ b || c" groups as a ^^ (b || c). The signs "+" and
   "-" appear twice with different opcodes, and operator_at picks one by the arity it is asked for. */
static const watcher_token ops[] = {
    {"~", 43, KIND_OPERATOR, UNARY, RIGHT, 90},  {"!", 10, KIND_OPERATOR, UNARY, RIGHT, 90},
    {"+", 1, KIND_OPERATOR, UNARY, RIGHT, 90},   {"-", 2, KIND_OPERATOR, UNARY, RIGHT, 90},
    {"*", 5, KIND_OPERATOR, BINARY, LEFT, 85},   {"/", 6, KIND_OPERATOR, BINARY, LEFT, 85},
    {"%", 37, KIND_OPERATOR, BINARY, LEFT, 85},  {"+", 3, KIND_OPERATOR, BINARY, LEFT, 80},
    {"-", 4, KIND_OPERATOR, BINARY, LEFT, 80},   {"<<", 41, KIND_OPERATOR, BINARY, LEFT, 75},
    {">>", 42, KIND_OPERATOR, BINARY, LEFT, 75}, {"<", 31, KIND_OPERATOR, BINARY, LEFT, 70},
    {">", 33, KIND_OPERATOR, BINARY, LEFT, 70},  {">=", 34, KIND_OPERATOR, BINARY, LEFT, 70},
    {"<=", 32, KIND_OPERATOR, BINARY, LEFT, 70}, {"==", 35, KIND_OPERATOR, BINARY, LEFT, 65},
    {"!=", 36, KIND_OPERATOR, BINARY, LEFT, 65}, {"&", 40, KIND_OPERATOR, BINARY, LEFT, 60},
    {"^", 39, KIND_OPERATOR, BINARY, LEFT, 55},  {"|", 38, KIND_OPERATOR, BINARY, LEFT, 50},
    {"&&", 7, KIND_OPERATOR, BINARY, LEFT, 45},  {"||", 8, KIND_OPERATOR, BINARY, LEFT, 40},
    {"^^", 9, KIND_OPERATOR, BINARY, LEFT, 35},
};
static const watcher_token parenthesis[] = {{"(", OP_LEFT_PAREN, KIND_PARENTHESIS, 0, 0, 0},
                                            {")", OP_RIGHT_PAREN, KIND_PARENTHESIS, 0, 0, 0}};
/* Precedence 0 with left association makes a stage end pop every pending operator down to the
   nearest parenthesis or function. */
static const watcher_token special = {"->", OP_SEPARATOR, KIND_SEPARATOR, 1, LEFT, 0};
static const watcher_token funcs[] = {
    {"pow", 11, KIND_FUNCTION, 2, 0, 0},     {"sin", 12, KIND_FUNCTION, 1, 0, 0},
    {"cos", 13, KIND_FUNCTION, 1, 0, 0},     {"tan", 14, KIND_FUNCTION, 1, 0, 0},
    {"acos", 15, KIND_FUNCTION, 1, 0, 0},    {"atan", 16, KIND_FUNCTION, 1, 0, 0},
    {"asin", 17, KIND_FUNCTION, 1, 0, 0},    {"cosh", 18, KIND_FUNCTION, 1, 0, 0},
    {"tanh", 19, KIND_FUNCTION, 1, 0, 0},    {"sinh", 20, KIND_FUNCTION, 1, 0, 0},
    {"log", 21, KIND_FUNCTION, 1, 0, 0},     {"log10", 22, KIND_FUNCTION, 1, 0, 0},
    {"exp", 23, KIND_FUNCTION, 1, 0, 0},     {"sqrt", 24, KIND_FUNCTION, 1, 0, 0},
    {"abs", 25, KIND_FUNCTION, 1, 0, 0},     {"sgn", 26, KIND_FUNCTION, 1, 0, 0},
    {"ceil", 27, KIND_FUNCTION, 1, 0, 0},    {"floor", 28, KIND_FUNCTION, 1, 0, 0},
    {"min", 29, KIND_FUNCTION, 2, 0, 0},     {"max", 30, KIND_FUNCTION, 2, 0, 0},
    {"posedge", 44, KIND_FUNCTION, 2, 0, 0}, {"strictposedge", 45, KIND_FUNCTION, 2, 0, 0},
    {"negedge", 46, KIND_FUNCTION, 2, 0, 0}, {"strictnegedge", 47, KIND_FUNCTION, 2, 0, 0},
    {"changed", 48, KIND_FUNCTION, 2, 0, 0},
};
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* Indexed directly by opcode, so the order of the names is fixed: "%" has opcode 37 and must stay
   at index 37. */
static const char *const opcode_names[OP_COUNT] = {"none",      "+ (unary)",
                                                   "- (unary)", "+ (add)",
                                                   "- (sub)",   "*",
                                                   "/",         "&&",
                                                   "||",        "^^",
                                                   "!",         "pow",
                                                   "sin",       "cos",
                                                   "tan",       "acos",
                                                   "atan",      "asin",
                                                   "cosh",      "tanh",
                                                   "sinh",      "log",
                                                   "log10",     "exp",
                                                   "sqrt",      "abs",
                                                   "sgn",       "ceil",
                                                   "floor",     "min",
                                                   "max",       "<",
                                                   "<=",        ">",
                                                   ">=",        "==",
                                                   "!=",        "%",
                                                   "|",         "^",
                                                   "&",         "<<",
                                                   ">>",        "~",
                                                   "posedge",   "strictposedge",
                                                   "negedge",   "strictnegedge",
                                                   "changed",   "CONSTANT",
                                                   "VARIABLE",  "(",
                                                   ")",         "->"};

static const char *const parse_errors[] = {" No error",
                                           " Stack overflow",
                                           " Stack underflow",
                                           " Name is too long",
                                           " Unknown variable or operation",
                                           " Left parenthesis",
                                           " Right parenthesis",
                                           " Syntax",
                                           " Stack",
                                           " Arguments"};
static const char *const eval_errors[] = {" No error", " Unspecified", " Variable access error", " Stack overflow",
                                          " Stack underflow"};

const char *watch_opcode_name(int opcode) {
  return opcode >= 0 && opcode < OP_COUNT ? opcode_names[opcode] : opcode_names[OP_NONE];
}
const char *watch_parse_error_text(int code) {
  /* A code outside the table, positive ones included, gets the text at index 1 instead of reading
     past the array. */
  return -code >= 0 && -code < (int)COUNT(parse_errors) ? parse_errors[-code] : parse_errors[1];
}
const char *watch_eval_error_text(int code) {
  /* This code is answered separately because 10 lies beyond the end of eval_errors. */
  if (code == EVAL_NO_MODEL_TIME) return " The model time is not available";
  return -code >= 0 && -code < (int)COUNT(eval_errors) ? eval_errors[-code] : eval_errors[1];
}

/* ---- compiling ----------------------------------------------------------------------- */

/* An operator-stack record; a "(" notes whether it opens a function's arguments and how
 * many commas it has met. */
typedef struct op_record {
  const watcher_token *token;
  int call_arity; /* the function's argument count for its "(", else 0 */
  int commas;
} op_record;

typedef struct parser {
  rpn_program *rpn;
  op_record stack[WATCH_STACK_MAX];
  int count;
  int depth; /* values the stage's program leaves so far */
} parser;

/* Appends an entry; the stage's value count follows what it takes and leaves. A missing
 * operand is left to the evaluation. */
static int emit(parser *p, rpn_entry e, int takes) {
  /* Stages share one program, so the limit of WATCH_STACK_MAX entries applies to the whole
     condition, separators included. */
  if (p->rpn->count >= WATCH_STACK_MAX) return PARSE_STACK_OVERFLOW;
  p->rpn->entries[p->rpn->count++] = e;
  /* The count stops at zero instead of going negative. For "1 +" the plus takes two values where
     one exists, which still counts as one result, so the text compiles and the missing operand
     shows up in watch_eval. */
  p->depth = (p->depth > takes ? p->depth - takes : 0) + 1;
  return PARSE_OK;
}

static int emit_token(parser *p, const watcher_token *t) {
  int takes = t->kind == KIND_FUNCTION ? t->arity : t->arity == BINARY ? 2 : 1;
  return emit(p, (rpn_entry){.opcode = t->opcode}, takes);
}

static int push(parser *p, const watcher_token *t, int call_arity) {
  if (p->count >= WATCH_STACK_MAX) return PARSE_STACK_OVERFLOW;
  p->stack[p->count++] = (op_record){.token = t, .call_arity = call_arity};
  return PARSE_OK;
}

static const op_record *top(const parser *p) { return p->count ? &p->stack[p->count - 1] : NULL; }

/* Pops the operators that bind at least as tightly as `t` into the program. */
static int pop_operators_for(parser *p, const watcher_token *t) {
  while (top(p) && top(p)->token->kind == KIND_OPERATOR) {
    const watcher_token *o = top(p)->token;
    /* Equal precedence pops for left association, so "8 - 4 - 2" becomes 8 4 - 2 - and gives 2.
       The prefix operators are right associative at the highest precedence and pop nothing, which
       lets "2 * -3" keep its "*" waiting until the minus has its operand. */
    int pops = t->assoc == LEFT ? t->precedence <= o->precedence : t->precedence < o->precedence;
    if (!pops) break;
    p->count--;
    int r = emit_token(p, o);
    if (r) return r;
  }
  return PARSE_OK;
}

static int is_blank(char c) { return c == ' ' || c == '\t'; }
static int is_name_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
static int is_name_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

/* A number at s: its length and value, or 0. Hexadecimal is read as the board's 32-bit
 * strtol reads it: saturated to the int32 range. */
static int constant_at(const char *s, double *value) {
  if (!isdigit((unsigned char)s[0]) && s[0] != '.') return 0;
  char *end;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    errno = 0;
    long long v = strtoll(s, &end, 16);
    /* The text starts with a digit, so the value is not negative and just the upper bound matters:
       0xFFFFFFFF becomes 2147483647. */
    if (v > INT32_MAX || errno == ERANGE) v = INT32_MAX;
    *value = (double)v;
  } else {
    *value = strtod(s, &end);
  }
  /* A lone "." converts nothing and gives length 0, so the caller goes on to its other cases and
     ends with a syntax error. */
  return (int)(end - s);
}

static const watcher_token *function_named(const char *s, int n) {
  for (size_t i = 0; i < COUNT(funcs); ++i)
    if ((int)strlen(funcs[i].name) == n && strncmp(funcs[i].name, s, (size_t)n) == 0) return &funcs[i];
  return NULL;
}

static const watcher_token *operator_at(const char *s, int arity, int *length) {
  const watcher_token *best = NULL;
  int best_n = 0;
  for (size_t i = 0; i < COUNT(ops); ++i) {
    int n = (int)strlen(ops[i].name);
    /* The longest match wins, whatever the table order: "<=" is not read as "<" followed by "=".
       When nothing matches, the length is 0 and the result null. */
    if (ops[i].arity == arity && n > best_n && strncmp(ops[i].name, s, (size_t)n) == 0) {
      best = &ops[i];
      best_n = n;
    }
  }
  *length = best_n;
  return best;
}

/* A new record for the alias's variable (owned by the program). */
static int emit_variable(parser *p, PyObject *variable) {
  watch_var *v = vtzpr_malloc(sizeof *v);
  /* Running out of memory is reported with the stack overflow code, as are the other resource
     failures of the parser. */
  if (!v) return PARSE_STACK_OVERFLOW;
  *v = (watch_var){.prev_value = 0.0, .prev_time = -1.0, .variable = Py_NewRef(variable)};
  int r = emit(p, (rpn_entry){.opcode = OP_VARIABLE, .u.var = v}, 0);
  /* A record that did not get into the program would be missed by watch_program_clear, so it is
     released here. */
  if (r) {
    Py_DECREF(v->variable);
    vtzpr_free(v);
  }
  return r;
}

/* Exactly one value must remain. An empty stage such as "()" or the part after a trailing "->"
   leaves 0 and is refused. */
static int end_stage(parser *p) { return p->depth == 1 ? PARSE_OK : PARSE_SYNTAX; }

int watch_parse(rpn_program *rpn, const char *text, PyObject *aliases, int *consumed) {
  parser p = {.rpn = rpn};
  /* The old entries are forgotten, not released, so the caller must have cleared a used program
     before. */
  rpn->count = 0;
  /* Tells whether the last token completed an operand. It decides between prefix and binary "-",
     and it refuses "a b", "2 (3)" and similar neighbours. */
  int after_operand = 0;
  int pos = 0;
  for (;;) {
    while (is_blank(text[pos])) pos++;
    *consumed = pos;
    const char *s = text + pos;
    if (!*s) break;
    int n = 0, r = PARSE_OK;
    double number;
    const watcher_token *t;
    /* Numbers are tried before names, so "2a" is the constant 2 followed by the name a, which then
       fails. */
    if ((n = constant_at(s, &number)) > 0) {
      if (after_operand) return PARSE_SYNTAX;
      r = emit(&p, (rpn_entry){.opcode = OP_CONSTANT, .u.constant = number}, 0);
      after_operand = 1;
    } else if (s[0] == '-' && s[1] == '>') {
      n = 2;
      /* "a == 1 -> b > 2" compiles to a 1 == -> b 2 >. The pending operators must be out before
         the value count is checked, and the count restarts at 0 for the next stage. */
      if (!(r = pop_operators_for(&p, &special)) && !(r = end_stage(&p))) {
        r = emit(&p, (rpn_entry){.opcode = OP_SEPARATOR}, 1);
        p.depth = 0;
      }
      after_operand = 0;
    } else if (is_name_start(s[0])) {
      while (is_name_char(s[n])) n++;
      /* Functions are looked up first, so an alias with the name of a function, such as min,
         cannot be reached from a condition. */
      if ((t = function_named(s, n))) {
        if (after_operand) return PARSE_SYNTAX;
        r = push(&p, t, 0);
      } else {
        PyObject *variable = NULL;
        if (n <= WATCH_ALIAS_MAX) {
          PyObject *key = PyUnicode_FromStringAndSize(s, n);
          if (!key) return PARSE_STACK_OVERFLOW;
          /* The dictionary lends this reference; emit_variable takes its own before the program
             depends on it. */
          variable = PyDict_GetItemWithError(aliases, key);
          Py_DECREF(key);
          if (PyErr_Occurred()) PyErr_Clear();
        }
        if (!variable) return PARSE_UNKNOWN_NAME;
        if (after_operand) return PARSE_SYNTAX;
        r = emit_variable(&p, variable);
        after_operand = 1;
      }
    } else if ((t = operator_at(s, after_operand ? BINARY : UNARY, &n))) {
      /* In "1 + 2 * 3 == 7" the "==" releases "*" and then "+", which gives 1 2 3 * + 7 ==. */
      if (!(r = pop_operators_for(&p, t))) r = push(&p, t, 0);
      after_operand = 0;
    } else if (s[0] == '(') {
      n = 1;
      if (after_operand) return PARSE_SYNTAX;
      const op_record *o = top(&p);
      /* The parenthesis remembers the argument count of a function directly below it on the stack.
         A plain grouping gets 0, which makes any comma inside it an error. */
      r = push(&p, &parenthesis[0], o && o->token->kind == KIND_FUNCTION ? o->token->arity : 0);
    } else if (s[0] == ')') {
      n = 1;
      for (;;) {
        /* The stack ran out without an opening parenthesis, so the left one is the one reported. */
        if (!p.count) return PARSE_LEFT_PARENTHESIS;
        op_record o = p.stack[--p.count];
        if (o.token->opcode == OP_LEFT_PAREN) break;
        if ((r = emit_token(&p, o.token))) return r;
      }
      /* A function standing directly below the parenthesis goes out now, after all its arguments. */
      if (top(&p) && top(&p)->token->kind == KIND_FUNCTION) r = emit_token(&p, p.stack[--p.count].token);
      after_operand = 1;
    } else if (s[0] == ',') {
      n = 1;
      /* Finishes the argument before the comma, so that min(a + 1, b) computes the sum before b is
         pushed. */
      while (top(&p) && top(&p)->token->kind == KIND_OPERATOR) {
        if ((r = emit_token(&p, p.stack[--p.count].token))) return r;
      }
      op_record *o = p.count ? &p.stack[p.count - 1] : NULL;
      if (!o || o->token->kind == KIND_FUNCTION) return PARSE_ARGUMENTS;
      /* Only a function's arguments are separated, and no more of them than it takes. */
      if (o->token->opcode != OP_LEFT_PAREN || o->commas + 1 >= o->call_arity) return PARSE_SYNTAX;
      o->commas++;
      after_operand = 0;
    } else {
      return PARSE_SYNTAX;
    }
    if (r) return r;
    pos += n;
  }
  while (p.count) {
    const watcher_token *t = p.stack[--p.count].token;
    /* An opening parenthesis left over at the end has no partner. *consumed then equals the text
       length, so the reported error position is empty. */
    if (t->opcode == OP_LEFT_PAREN) return PARSE_RIGHT_PARENTHESIS;
    int r = emit_token(&p, t);
    if (r) return r;
  }
  return end_stage(&p);
}

void watch_program_clear(rpn_program *rpn) {
  for (int i = 0; i < rpn->count; ++i) {
    /* Other entries hold a number or nothing in the union, so the pointer must not be touched for
       them. */
    if (rpn->entries[i].opcode != OP_VARIABLE) continue;
    watch_var *v = rpn->entries[i].u.var;
    Py_XDECREF(v->variable);
    vtzpr_free(v);
  }
  /* With the count at 0 a second call does nothing, which init and dealloc rely on. */
  rpn->count = 0;
}

/* ---- evaluating ---------------------------------------------------------------------- */

static int pop(eval_stack *s, eval_entry *out) {
  if (!s->count) return 0;
  *out = s->entries[--s->count];
  return 1;
}

static int push_value(eval_stack *s, double v) {
  if (s->count >= WATCH_STACK_MAX) return EVAL_UNSPECIFIED;
  s->entries[s->count++] = (eval_entry){.opcode = OP_CONSTANT, .value = v};
  return EVAL_OK;
}

static int read_variable(PyObject *variable, double *out) {
  PyObject *f = vtzpr_variable_getValue_custom(variable);
  if (!f) {
    PyErr_Clear();
    return EVAL_VARIABLE_ACCESS;
  }
  *out = PyFloat_AsDouble(f);
  Py_DECREF(f);
  /* -1.0 is both a legal value and PyFloat_AsDouble's failure result; the pending exception tells
     them apart. It is cleared because the watcher raises its own error from the code. */
  if (*out == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return EVAL_VARIABLE_ACCESS;
  }
  return EVAL_OK;
}

/* A constant's value, or a variable's current one (read again now). */
static int value_of(const eval_entry *e, double *out) {
  if (e->opcode == OP_CONSTANT) {
    *out = e->value;
    return EVAL_OK;
  }
  if (e->opcode == OP_VARIABLE) return read_variable(e->variable, out);
  return EVAL_UNSPECIFIED;
}

/* Truncation as the x86 board's conversion does it: a value outside int32 (NaN too)
 * becomes INT32_MIN. */
static int32_t to_int32(double v) {
  /* C leaves an out-of-range conversion undefined, hence the test first. The negated form also
     catches NaN, for which both comparisons are false. -2147483648.5 is still accepted, since it
     truncates to INT32_MIN. */
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return (int32_t)v;
}

static double sgn(double v) { return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0; }

static double apply_unary(int op, double x) {
  switch (op) {
    case 1: return +x;
    case 2: return -x;
    case 10: return x == 0.0 ? 1.0 : 0.0;
    case 12: return sin(x);
    case 13: return cos(x);
    case 14: return tan(x);
    case 15: return acos(x);
    case 16: return atan(x);
    case 17: return asin(x);
    case 18: return cosh(x);
    case 19: return tanh(x);
    case 20: return sinh(x);
    case 21: return log(x);
    case 22: return log10(x);
    case 23: return exp(x);
    case 24: return sqrt(x);
    case 25: return fabs(x);
    case 26: return sgn(x);
    case 27: return ceil(x);
    case 28: return floor(x);
    /* The complement is taken on the unsigned pattern and read back as signed: ~5 gives -6. */
    case 43: return (double)(int32_t) ~(uint32_t)to_int32(x);
    default: return 0.0;
  }
}

/* Comparisons and logical operators give exactly 1.0 or 0.0, which is what a "->" needs. The
   32-bit patterns are computed for every operator, so to_int32 must accept any double. */
static double apply_binary(int op, double l, double r) {
  /* Bitwise work is done on the 32-bit patterns, so no shift or sign overflows. */
  uint32_t a = (uint32_t)to_int32(l), b = (uint32_t)to_int32(r);
  switch (op) {
    case 3: return l + r;
    case 4: return l - r;
    case 5: return l * r;
    case 6: return l / r;
    case 7: return (l != 0.0 && r != 0.0) ? 1.0 : 0.0;
    case 8: return (l != 0.0 || r != 0.0) ? 1.0 : 0.0;
    case 9: return ((l != 0.0) != (r != 0.0)) ? 1.0 : 0.0;
    case 11: return pow(l, r);
    /* If either argument is NaN the comparison is false, so min and max return the second
       argument. */
    case 29: return l <= r ? l : r;
    case 30: return l > r ? l : r;
    case 31: return l < r;
    case 32: return l <= r;
    case 33: return l > r;
    case 34: return l >= r;
    case 35: return l == r;
    case 36: return l != r;
    /* fmod keeps the sign of the left operand: -7 % 3 gives -1. */
    case 37: return fmod(l, r);
    case 38: return (double)(int32_t)(a | b);
    case 39: return (double)(int32_t)(a ^ b);
    case 40: return (double)(int32_t)(a & b);
    /* The shift count is taken modulo 32, so 1 << 33 gives 2. */
    case 41: return (double)(int32_t)(a << (b & 31u));
    case 42: {
      uint32_t shifted = a >> (b & 31u);
      /* Fills the vacated top bits with the sign. For -8 >> 1 the pattern 0x7FFFFFFC gets
         0x80000000 added and reads as -4. */
      if ((a & 0x80000000u) && (b & 31u)) shifted |= ~(0xFFFFFFFFu >> (b & 31u)); /* arithmetic */
      return (double)(int32_t)shifted;
    }
    default: return 0.0;
  }
}

/* Opcodes 12 to 28 are the one-argument functions; pow (11), min (29) and max (30) lie just
   outside and take two. */
static int is_unary(int op) { return op == 1 || op == 2 || op == 10 || op == 43 || (op >= 12 && op <= 28); }

/* posedge and its kin: x must be a variable operand with a previous value earlier than
 * now, else there is no edge. */
static int eval_edge(int op, eval_stack *s, double now) {
  eval_entry te, xe;
  /* The threshold is the second argument and so comes off first. A computed operand is pushed as a
     constant, so posedge(-x, 1) fails here: it has no previous value. */
  if (!pop(s, &te) || !pop(s, &xe) || xe.opcode != OP_VARIABLE) return EVAL_UNSPECIFIED;
  double t, c;
  int r = value_of(&te, &t);
  if (r || (r = read_variable(xe.variable, &c))) return r;
  double p = xe.prev_value;
  int edge = 0;
  /* The first evaluation has a previous time of -1, and a repeat at the same model time has one
     equal to now; neither reports an edge. From 0 to 1 with threshold 1, posedge holds (0 < 1 and
     1 <= 1) but strictposedge does not. */
  if (xe.prev_time >= 0.0 && xe.prev_time < now) {
    switch (op) {
      case 44: edge = p < t && t <= c; break;
      case 45: edge = p < t && t < c; break;
      case 46: edge = p > t && t >= c; break;
      case 47: edge = p > t && t > c; break;
      case 48: edge = fabs(c - p) > t; break;
    }
  }
  return push_value(s, edge ? 1.0 : 0.0);
}

static int eval_operation(int op, eval_stack *s, double now) {
  if (op >= OP_POSEDGE && op <= OP_CHANGED) return eval_edge(op, s, now);
  eval_entry re, le;
  double r, l;
  int code;
  if (op == OP_NONE) return EVAL_OK;
  /* The right operand was pushed last and is popped first; swapping the two would turn l - r
     around. */
  if (!pop(s, &re)) return EVAL_UNSPECIFIED;
  if (is_unary(op)) {
    if ((code = value_of(&re, &r))) return code;
    return push_value(s, apply_unary(op, r));
  }
  if (!pop(s, &le)) return EVAL_UNSPECIFIED;
  if ((code = value_of(&re, &r)) || (code = value_of(&le, &l))) return code;
  return push_value(s, apply_binary(op, l, r));
}

/* Pushes a variable operand with the record's previous value, then makes the current
 * value the record's previous one. Model time going back (a restart) forgets it. */
static int push_variable(eval_stack *s, watch_var *v, double now) {
  if (s->count >= WATCH_STACK_MAX) return EVAL_UNSPECIFIED;
  /* With a record from time 5.0 and now at 0.0, the old value would belong to a future moment, so
     no edge may be measured from it. */
  if (v->prev_time > now) v->prev_time = -1.0;
  /* The old value must be copied to the stack before the record is overwritten below, or an edge
     function would compare the current value with itself. */
  s->entries[s->count++] = (eval_entry){
      .opcode = OP_VARIABLE, .prev_value = v->prev_value, .prev_time = v->prev_time, .variable = v->variable};
  double current;
  int r = read_variable(v->variable, &current);
  /* A failed read leaves the record's stored value and time as they were. */
  if (r) return r;
  v->prev_value = current;
  v->prev_time = now;
  return EVAL_OK;
}

int watch_eval(const rpn_program *rpn, eval_stack *stack, int *stage_start, double now, double *result,
               int *failed_opcode) {
  /* Operands left behind by an evaluation that failed midway are dropped here. */
  stack->count = 0;
  *failed_opcode = OP_NONE;
  eval_entry top_entry;
  /* Nothing is short-circuited: in "a && posedge(b, 1)" the record of b is refreshed even while a
     is 0, so a later edge is measured from the latest evaluation. */
  for (int i = *stage_start; i < rpn->count; ++i) {
    const rpn_entry *e = &rpn->entries[i];
    *failed_opcode = e->opcode;
    int r = EVAL_OK;
    switch (e->opcode) {
      case OP_CONSTANT: r = push_value(stack, e->u.constant); break;
      case OP_VARIABLE: r = push_variable(stack, e->u.var, now); break;
      case OP_SEPARATOR: {
        double v;
        if (!pop(stack, &top_entry)) return EVAL_VARIABLE_ACCESS;
        if ((r = value_of(&top_entry, &v))) return r;
        /* Any value other than 1.0, NaN included, becomes the result and the stage is kept, so a 0
           is evaluated again at the next call. */
        if (v != 1.0) {
          *result = v;
          return EVAL_OK;
        }
        *stage_start = i + 1;
        stack->count = 0;
        break;
      }
      /* All failures of an operation, a variable that could not be read among them, are reported
         as unspecified; the opcode noted above tells where. */
      default: r = eval_operation(e->opcode, stack, now) ? EVAL_UNSPECIFIED : EVAL_OK; break;
    }
    if (r) return r;
  }
  if (!pop(stack, &top_entry)) return EVAL_VARIABLE_ACCESS;
  /* A stage that is just a variable leaves a variable operand, so the value is read through
     value_of here. */
  return value_of(&top_entry, result);
}
