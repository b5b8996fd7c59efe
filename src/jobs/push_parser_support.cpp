// The few compiled parts of Boost.JSON's push parser (its error texts and its
// suspension stack), built into this library once so no Boost library is linked.
#include <boost/json/basic_parser.hpp>

#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
