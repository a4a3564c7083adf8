# Every harness and the libraries it reads with. fuzz/CMakeLists.txt builds each into a fuzzer;
# tests/fuzz/CMakeLists.txt builds each into a test that replays the saved inputs.
kiv_fuzz(netcfg_blob LIBS kiv_netcfg)
kiv_fuzz(tui_input LIBS kiv_tui)
kiv_fuzz(tui_text LIBS kiv_tui)
kiv_fuzz(goparse LIBS kiv_structreport)
kiv_fuzz(anchors_questions LIBS kiv_anchors)
kiv_fuzz(rpc_frame LIBS kiv_rpc)
kiv_fuzz(sse LIBS kiv_llm)
kiv_fuzz(markers LIBS kiv_db)
kiv_fuzz(catalog LIBS kiv_catalog)
kiv_fuzz(prompt_template LIBS kiv_prompt)
kiv_fuzz(peer_requests LIBS kiv_toolhost kiv_agent)
kiv_fuzz(tool_args LIBS kiv_agent kiv_toolline)
