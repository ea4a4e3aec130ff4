// Asio, Asio SSL and Beast compiled once for the whole project: with separate compilation every
// other file only includes declarations, which matters on a small build machine.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
