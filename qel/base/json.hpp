#pragma once
// The JSON toolkit in one include: values, the strict parser, the writers, and records
// declared once as field lists, and unions of records.

#include "qel/base/json_codec.hpp"
#include "qel/base/json_error.hpp"
#include "qel/base/json_parse.hpp"
#include "qel/base/json_record.hpp"
#include "qel/base/json_tagged.hpp"
#include "qel/base/json_value.hpp"
#include "qel/base/json_value_writer.hpp"
#include "qel/base/json_writer.hpp"
