/* Grammar of variable description (TRC) files. Lines are significant; every line
   alternative ends with a newline, and "error NL" skips the rest of a bad line. */

%require "3.8"
%define api.prefix {trcyy}
%define api.pure full
%define api.token.prefix {TRC_}
%define api.value.type {zpr::trc::SemValue}
%parse-param {zpr::trc::ParseContext& ctx}
%lex-param {zpr::trc::ParseContext& ctx}

%code requires {
#include "trc_semval.h"
namespace zpr::trc { class ParseContext; }
}

%code {
#include "trc_context.h"

int trcyylex(zpr::trc::SemValue* value, zpr::trc::ParseContext& ctx);
static void trcyyerror(zpr::trc::ParseContext& ctx, const char*) { ctx.SyntaxError(); }

/* The stacks start tiny and take memory as they fill; how far they may grow follows the
   stack-size settings (see ParseContext::GrowStacks). */
#define YYINITDEPTH 1
#define yyoverflow(message, states, state_bytes, values, value_bytes, size) \
  ctx.GrowStacks(states, values, state_bytes, size)

using zpr::trc::ParseContext;
}

%token END 0 "end of file"
%token NL IDENT STRING DECINT HEXINT FLOAT INDEX FLAG OTHER
%token GROUP ENDGROUP RENAMES INT FLT UINT
%token SAMPLING_PERIOD APPLICATION FLOATING_POINT_TYPE INTEGER_TYPE
%token MODELID MODEL AUTHOR DESCRIPTION GENDATE GENNAME GENVERSION
%token TYPEDEF LOOKUP COL ROW ENUM ENUMS TYPE ALIAS ADDR DEFAULT VALUE UNIT DESC FLAGS
%token BLOCK_PROP INIT ORIGIN INCREMENT RANGE BITMASK SCALE SCALEBACK INF

%%

file: lines ;

lines: line | lines line ;

line:
    NL
  | error NL
  | sampling_period NL
  | header_keyword NL
  | declaration NL property_block NL
  | declaration NL { ctx.DeclarationWithoutBlock(); }
  | group NL
  | renames NL
  | typedef NL
  | enumeration NL
  ;

header_keyword:
    APPLICATION STRING { ctx.HeaderText(ParseContext::HeaderKey::kApplication, $1, $2); }
  | GENNAME STRING { ctx.HeaderText(ParseContext::HeaderKey::kGenName, $1, $2); }
  | GENVERSION STRING { ctx.HeaderText(ParseContext::HeaderKey::kGenVersion, $1, $2); }
  | GENDATE STRING { ctx.HeaderText(ParseContext::HeaderKey::kGenDate, $1, $2); }
  | DESCRIPTION STRING { ctx.HeaderText(ParseContext::HeaderKey::kDescription, $1, $2); }
  | AUTHOR STRING { ctx.HeaderText(ParseContext::HeaderKey::kAuthor, $1, $2); }
  | MODEL STRING { ctx.HeaderText(ParseContext::HeaderKey::kModel, $1, $2); }
  | MODELID STRING { ctx.HeaderText(ParseContext::HeaderKey::kModelId, $1, $2); }
  | FLOATING_POINT_TYPE float_format { ctx.SetFloatDefault($2); }
  | INTEGER_TYPE int_width { ctx.SetIntegerDefault($2); }
  ;

sampling_period:
    SAMPLING_PERIOD FLOAT { ctx.SamplingValue($1, nullptr, $2.d); }
  | SAMPLING_PERIOD '=' FLOAT { ctx.SamplingValue($1, nullptr, $3.d); }
  | SAMPLING_PERIOD INDEX FLOAT { ctx.SamplingValue($1, &$2, $3.d); }
  | SAMPLING_PERIOD INDEX '=' FLOAT { ctx.SamplingValue($1, &$2, $4.d); }
  | SAMPLING_PERIOD NL '{' NL sp_properties '}' { ctx.SamplingBlock($1, nullptr); }
  | SAMPLING_PERIOD INDEX NL '{' NL sp_properties '}' { ctx.SamplingBlock($1, &$2); }
  ;

sp_properties: sp_property | sp_properties sp_property ;

sp_property:
    NL
  | VALUE ':' FLOAT NL { ctx.sampling_block().value = $3.d; }
  | INCREMENT ':' FLOAT NL { ctx.sampling_block().increment = $3.d; }
  | UNIT ':' STRING NL { ctx.sampling_block().unit = $3.text; }
  | ALIAS ':' alias_name NL { ctx.SamplingAlias($3); }
  ;

group:
    group_head lines ENDGROUP { ctx.EndGroup(); }
  | group_head NL '{' NL group_properties '}' NL lines ENDGROUP { ctx.EndGroup(); }
  ;

group_head:
    GROUP IDENT { ctx.BeginGroup($2, false); }
  | GROUP STRING { ctx.BeginGroup($2, true); }
  ;

group_properties: group_property | group_properties group_property ;

group_property:
    NL
  | INIT ':' STRING NL { ctx.group().init = $3.text; }
  | BLOCK_PROP ':' STRING NL { ctx.group().block = $3.text; }
  | FLAGS ':' flag_list NL { ctx.group().flags = static_cast<std::uint32_t>($3.i); }
  | DESC ':' STRING NL { ctx.group().desc = $3.text; }
  ;

declaration:
    IDENT { ctx.Declare($1, nullptr, nullptr, nullptr); }
  | IDENT type_spec { ctx.Declare($1, nullptr, &$2, nullptr); }
  | IDENT index_list { ctx.Declare($1, $2.indices, nullptr, nullptr); }
  | IDENT index_list type_spec { ctx.Declare($1, $2.indices, &$3, nullptr); }
  | IDENT type_spec address { ctx.Declare($1, nullptr, &$2, &$3); }
  | IDENT index_list type_spec address { ctx.Declare($1, $2.indices, &$3, &$4); }
  ;

property_block: '{' NL properties '}' { ctx.ApplyBlock($1); } ;

properties: property | properties property ;

property:
    NL
  | TYPE ':' type_spec NL { ctx.BlockType($3); }
  | ALIAS ':' alias_name NL { ctx.BlockAlias($3); }
  | ADDR ':' address NL { ctx.BlockAddress($3); }
  | DEFAULT ':' value NL { ctx.block().default_value = $3.value; }
  | VALUE ':' value NL { ctx.block().value = $3.value; }
  | UNIT ':' STRING NL { ctx.block().unit = $3.text; }
  | DESC ':' STRING NL { ctx.block().desc = $3.text; }
  | FLAGS ':' flag_list NL { ctx.BlockFlags($3); }
  | ORIGIN ':' STRING NL { ctx.block().origin = $3.text; }
  | RANGE ':' '<' limit ';' limit '>' NL { ctx.BlockRange($4.d, $6.d); }
  | BITMASK ':' bitmask_spec NL { ctx.BlockBitmask($3); }
  | SCALE ':' conversion NL { ctx.block().scale = $3.conversion; }
  | SCALEBACK ':' conversion NL { ctx.block().scaleback = $3.conversion; }
  ;

type_spec:
    type_base { ctx.ResolveType($$, $1, false); }
  | type_base '*' { ctx.ResolveType($$, $1, true); }
  ;

type_base:
    INT { $$ = $1; $$.base = zpr::trc::TypeBase::kInt; $$.width = 0; }
  | INT int_width { $$ = $1; $$.base = zpr::trc::TypeBase::kInt; $$.width = $2.ok ? int($2.i) : 0; $$.ok = $2.ok; }
  | UINT { $$ = $1; $$.base = zpr::trc::TypeBase::kUInt; $$.width = 0; }
  | UINT int_width { $$ = $1; $$.base = zpr::trc::TypeBase::kUInt; $$.width = $2.ok ? int($2.i) : 0; $$.ok = $2.ok; }
  | FLT { $$ = $1; $$.base = zpr::trc::TypeBase::kFlt; $$.width = -1; }
  | FLT float_format { $$ = $1; $$.base = zpr::trc::TypeBase::kFlt; $$.width = $2.code; $$.ok = $2.ok; }
  | IDENT { $$ = $1; $$.base = zpr::trc::TypeBase::kNamed; }
  | ENUM IDENT { $$ = $2; $$.base = zpr::trc::TypeBase::kEnum; }
  ;

int_width: '(' DECINT ')' { ctx.IntWidth($$, $2); } ;

float_format: '(' DECINT ',' IDENT ')' { ctx.FloatFormat($$, $2, $4); } ;

index_list:
    INDEX { $$ = $1; $$.indices = ctx.NewIndexList($1.index); }
  | index_list INDEX { $$ = $1; $$.indices->push_back($2.index); }
  ;

address: DECINT { $$ = $1; $$.u = static_cast<std::uint64_t>($1.i); } | HEXINT ;

alias_name: IDENT | STRING ;

value:
    '[' value_rows ']' { $$ = $1; $$.value = ctx.MatrixValue($2.rows); }
  | HEXINT { $$ = $1; $$.value = ctx.IntValue(static_cast<std::int64_t>($1.u)); }
  | DECINT { $$ = $1; $$.value = ctx.IntValue($1.i); }
  | FLOAT { $$ = $1; $$.value = ctx.DoubleValue($1.d); }
  | IDENT { $$ = $1; $$.value = ctx.TextValue($1.text); }
  | STRING { $$ = $1; $$.value = ctx.TextValue($1.text); }
  ;

value_rows:
    value_seq { $$ = $1; $$.rows = ctx.NewRows($1.seq); }
  | value_rows ';' value_seq { $$ = $1; $$.rows->push_back(*$3.seq); }
  ;

value_seq:
    value_term { $$ = $1; $$.seq = ctx.NewSeq($1.value); }
  | value_seq ',' value_term { $$ = $1; $$.seq->push_back($3.value); }
  | value_seq value_term { $$ = $1; $$.seq->push_back($2.value); }
  ;

value_term:
    value
  | value '^' value { $$ = $1; $$.value = ctx.Power($1, $3); }
  ;

limit:
    '-' INF { $$ = $1; $$.d = -std::numeric_limits<double>::max(); }
  | '+' INF { $$ = $1; $$.d = std::numeric_limits<double>::max(); }
  | INF { $$ = $1; $$.d = std::numeric_limits<double>::max(); }
  | HEXINT { $$ = $1; $$.d = static_cast<double>($1.u); }
  | DECINT { $$ = $1; $$.d = static_cast<double>($1.i); }
  | FLOAT
  ;

bitmask_spec:
    DECINT ':' DECINT { $$ = $1; $$.index.lower = $1.i; $$.index.upper = $3.i; $$.index.single = false; }
  | HEXINT { $$ = $1; $$.index.single = true; }
  ;

flag_list:
    FLAG
  | flag_list '|' FLAG { $$ = $1; $$.i = $1.i | $3.i; }
  ;

conversion:
    vector { $$ = $1; $$.conversion = ctx.Conversion($1.seq, nullptr); }
  | vector '/' vector { $$ = $1; $$.conversion = ctx.Conversion($1.seq, $3.seq); }
  ;

vector:
    INDEX { $$ = $1; $$.seq = ctx.VectorFromIndex($1); }
  | '[' value_seq ']' { $$ = $1; $$.seq = $2.seq; }
  ;

renames:
    IDENT RENAMES IDENT { ctx.Renames($1, $3, nullptr); }
  | STRING RENAMES IDENT { ctx.Renames($1, $3, nullptr); }
  | IDENT RENAMES IDENT INDEX { ctx.Renames($1, $3, &$4); }
  | STRING RENAMES IDENT INDEX { ctx.Renames($1, $3, &$4); }
  ;

typedef:
    TYPEDEF IDENT type_spec index_list { ctx.Typedef($2, ParseContext::TypedefKind::kPlain, $3, $4.indices); }
  | TYPEDEF IDENT LOOKUP type_spec index_list { ctx.Typedef($2, ParseContext::TypedefKind::kLookup, $4, $5.indices); }
  | TYPEDEF IDENT COL type_spec index_list { ctx.Typedef($2, ParseContext::TypedefKind::kCol, $4, $5.indices); }
  | TYPEDEF IDENT ROW type_spec index_list { ctx.Typedef($2, ParseContext::TypedefKind::kRow, $4, $5.indices); }
  ;

enumeration: enum_head NL '{' NL enum_items '}' { ctx.EndEnum(); } ;

enum_head: ENUM IDENT { ctx.BeginEnum($2); } ;

enum_items: enum_item | enum_items enum_item ;

enum_item:
    DESC ':' STRING NL { ctx.EnumDesc($3); }
  | TYPE ':' type_spec NL { ctx.EnumType($3); }
  | ENUMS NL '{' NL enum_values '}' NL
  ;

enum_values: enum_value | enum_values enum_value ;

enum_value:
    DECINT ':' STRING NL { ctx.EnumValue($1, true, $3); }
  | HEXINT ':' STRING NL { $1.i = static_cast<std::int64_t>($1.u); ctx.EnumValue($1, true, $3); }
  | FLOAT ':' STRING NL { ctx.EnumValue($1, false, $3); }
  | STRING ':' STRING NL { ctx.EnumValue($1, false, $3); }
  | IDENT ':' STRING NL { ctx.EnumValue($1, false, $3); }
  ;

%%
