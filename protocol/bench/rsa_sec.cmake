vok_add_bench(bench_rsa_sec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rsa_sec.cpp
  LIBS vok_rsa_sec OpenSSL::Crypto)
