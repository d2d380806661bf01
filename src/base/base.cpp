// keeps qv_base a real archive even while every other helper is header-only
namespace qv { int base_anchor = 0; }
