// Compile-time checks of the record layouts that 32-bit Windows applications
// compile against: field order, offsets and sizes as documented for the
// i686 ABI (4-byte pointers, 4-byte alignment of every field below). A header
// change that moves a field, widens one (a 64-bit time_t, say) or adds one
// before the documented ones fails the Windows build here.
#if defined(_WIN32) && !defined(_WIN64)

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <kestrum/proto2.h>

namespace {

// Offsets below are written as a word index times this size, so index 5 means byte 20. The
// assertion after it stops a build with another pointer size before the indexes could mislead.
constexpr std::size_t word = 4;
static_assert(sizeof(void *) == word && sizeof(int32_t) == word, "32-bit target expected");

// sip_event_t: six 32-bit words.
static_assert(sizeof(sip_event_t) == 6 * word, "sip_event_t is six words");
// The total size alone would not notice two swapped fields, since all are one word wide; the
// separate offsets do. With the last field at word 5 and a size of six words, there is no room for
// a field after it.
static_assert(offsetof(sip_event_t, type) == 0 * word);
static_assert(offsetof(sip_event_t, table_kind) == 1 * word);
static_assert(offsetof(sip_event_t, slot) == 2 * word);
static_assert(offsetof(sip_event_t, transaction_id) == 3 * word);
static_assert(offsetof(sip_event_t, message) == 4 * word);
static_assert(offsetof(sip_event_t, reserved) == 5 * word);

// The common-library records embedded by value in the stack's records.
static_assert(sizeof(fifo_t) == 1 * word, "fifo_t is one word");
// These two sizes feed the records that embed them: a larger fifo_t would push the callback slots
// of sip_stack_t away from the word right after events.
static_assert(sizeof(list_t) == 2 * word, "list_t is two words");

// sip_stack_t: application pointer, 4 x 3000 transaction pointers, four
// highest indexes, the event FIFO, 67 callback slots.
static_assert(TXN_KIND_COUNT == 4 && TXN_TABLE_SIZE == 3000 && STACK_CALLBACK_COUNT == 67);
static_assert(offsetof(sip_stack_t, application) == 0);
static_assert(offsetof(sip_stack_t, tables) == 1 * word);
// 4 x 3000 pointers of 4 bytes are 48000 bytes. Raising the table size or adding a kind would move
// every field behind the tables.
static_assert(sizeof(sip_stack_t::tables) == 4 * 3000 * word);
// Word 12001, byte 48004: one word for the application pointer plus the 12000 table entries.
static_assert(offsetof(sip_stack_t, highest) == (1 + 4 * 3000) * word);
static_assert(sizeof(sip_stack_t::highest) == 4 * word);
static_assert(offsetof(sip_stack_t, events) == (1 + 4 * 3000 + 4) * word);
// The single 1 near the end of the sum is the one-word FIFO, so the slots start at word 12006,
// byte 48024.
static_assert(offsetof(sip_stack_t, callbacks) == (1 + 4 * 3000 + 4 + 1) * word);
static_assert(sizeof(sip_stack_t::callbacks) == 67 * word);
// 48024 bytes before the slots plus 67 x 4 = 268 bytes of slots give 48292. The check is an
// equality, so unlike transaction_t this record admits no private field at its end.
static_assert(sizeof(sip_stack_t) == (1 + 4 * 3000 + 4 + 1 + 67) * word, "sip_stack_t is 48292 bytes");

// transaction_t: 22 words up to the Call-ID keys, then the number and the
// 52-byte host buffer (private fields may only follow).
static_assert(offsetof(transaction_t, application) == 0 * word);
static_assert(offsetof(transaction_t, id) == 1 * word);
static_assert(offsetof(transaction_t, via) == 2 * word);
static_assert(offsetof(transaction_t, from) == 3 * word);
static_assert(offsetof(transaction_t, to) == 4 * word);
static_assert(offsetof(transaction_t, call_id) == 5 * word);
static_assert(offsetof(transaction_t, cseq) == 6 * word);
static_assert(offsetof(transaction_t, request) == 7 * word);
static_assert(offsetof(transaction_t, last_response) == 8 * word);
static_assert(offsetof(transaction_t, ack) == 9 * word);
static_assert(offsetof(transaction_t, state) == 10 * word);
// The size is checked beside the offset because in_socket at word 12 catches only a wider birth; a
// narrower one would be hidden by padding. Four bytes also match the int32_t that kestrum_now
// returns.
static_assert(offsetof(transaction_t, birth) == 11 * word && sizeof(transaction_t::birth) == word);
static_assert(offsetof(transaction_t, in_socket) == 12 * word);
static_assert(offsetof(transaction_t, out_socket) == 13 * word);
static_assert(offsetof(transaction_t, stack) == 14 * word);
static_assert(offsetof(transaction_t, kind) == 15 * word);
// Each of the four contexts takes one word here although the context records are two to eight
// words long, so the transaction refers to them and does not embed them.
static_assert(offsetof(transaction_t, invite_client) == 16 * word);
static_assert(offsetof(transaction_t, invite_server) == 17 * word);
static_assert(offsetof(transaction_t, noninvite_client) == 18 * word);
static_assert(offsetof(transaction_t, noninvite_server) == 19 * word);
// slot comes before table_kind here, while sip_event_t has table_kind at word 1 and slot at word
// 2. Code must use the field names and never copy the pair as a block between the two records.
static_assert(offsetof(transaction_t, slot) == 20 * word);
static_assert(offsetof(transaction_t, table_kind) == 21 * word);
static_assert(offsetof(transaction_t, call_id_number) == 22 * word);
static_assert(offsetof(transaction_t, call_id_host) == 23 * word);
// 51 characters and the terminator, the cut that call_id_host_key makes. Changing the size would
// change which long hosts count as equal.
static_assert(sizeof(transaction_t::call_id_host) == 52);
// 23 words are 92 bytes, and the 52-byte buffer brings them to 144. The check is a lower bound so
// that private fields can follow the buffer without breaking the documented part.
static_assert(sizeof(transaction_t) >= 23 * word + 52, "transaction_t holds at least 144 bytes");

// The per-kind contexts of the four machines.
static_assert(sizeof(invite_client_t) == 8 * word, "invite_client_t has eight fields");
// Timers are stored as pairs of length and start. The start is in clock seconds, while
// kestrum_elapsed_ms yields milliseconds to compare with the length, so swapping the two fields of
// a pair would still compile elsewhere but break every timeout.
static_assert(offsetof(invite_client_t, timer_a_length) == 0 * word);
static_assert(offsetof(invite_client_t, timer_a_start) == 1 * word);
static_assert(offsetof(invite_client_t, timer_b_length) == 2 * word);
static_assert(offsetof(invite_client_t, timer_b_start) == 3 * word);
static_assert(offsetof(invite_client_t, timer_d_length) == 4 * word);
static_assert(offsetof(invite_client_t, timer_d_start) == 5 * word);
static_assert(offsetof(invite_client_t, destination_host) == 6 * word);
static_assert(offsetof(invite_client_t, destination_port) == 7 * word);

static_assert(sizeof(invite_server_t) == 7 * word, "invite_server_t has seven fields");
static_assert(offsetof(invite_server_t, timer_g_length) == 0 * word);
static_assert(offsetof(invite_server_t, timer_g_start) == 1 * word);
static_assert(offsetof(invite_server_t, timer_h_length) == 2 * word);
static_assert(offsetof(invite_server_t, timer_h_start) == 3 * word);
static_assert(offsetof(invite_server_t, timer_i_length) == 4 * word);
static_assert(offsetof(invite_server_t, timer_i_start) == 5 * word);
// Six timer words come first, so this lands at word 6, where the two client contexts keep
// destination_host. Code that treats a context as a client's must therefore never be given this
// record.
static_assert(offsetof(invite_server_t, flag) == 6 * word);

static_assert(sizeof(noninvite_client_t) == 8 * word, "noninvite_client_t has eight fields");
static_assert(offsetof(noninvite_client_t, timer_e_length) == 0 * word);
static_assert(offsetof(noninvite_client_t, timer_e_start) == 1 * word);
static_assert(offsetof(noninvite_client_t, timer_f_length) == 2 * word);
static_assert(offsetof(noninvite_client_t, timer_f_start) == 3 * word);
static_assert(offsetof(noninvite_client_t, timer_k_length) == 4 * word);
static_assert(offsetof(noninvite_client_t, timer_k_start) == 5 * word);
// Three timer pairs fill words 0 to 5 here as in invite_client_t, which puts the host at byte 24
// and the port at byte 28 in both.
static_assert(offsetof(noninvite_client_t, destination_host) == 6 * word);
static_assert(offsetof(noninvite_client_t, destination_port) == 7 * word);

static_assert(sizeof(noninvite_server_t) == 2 * word, "noninvite_server_t has two fields");
static_assert(offsetof(noninvite_server_t, timer_j_length) == 0 * word);
static_assert(offsetof(noninvite_server_t, timer_j_start) == 1 * word);

// The two client contexts end with the same destination fields, which
// client_set_destination and client_free use for both kinds.
static_assert(offsetof(invite_client_t, destination_host) == offsetof(noninvite_client_t, destination_host));
// client_free takes a void pointer and so cannot tell the two kinds apart by type. If these
// offsets drifted apart, it would take some other word of one kind for the destination.
static_assert(offsetof(invite_client_t, destination_port) == offsetof(noninvite_client_t, destination_port));

// dialog_t: nine words, seven 32-bit integers, then the 56-byte Call-ID host.
static_assert(offsetof(dialog_t, call_id) == 0 * word);
static_assert(offsetof(dialog_t, local_tag) == 1 * word);
static_assert(offsetof(dialog_t, remote_tag) == 2 * word);
static_assert(offsetof(dialog_t, route_set) == 3 * word);
static_assert(offsetof(dialog_t, local_cseq) == 4 * word);
static_assert(offsetof(dialog_t, remote_cseq) == 5 * word);
static_assert(offsetof(dialog_t, remote_uri) == 6 * word);
static_assert(offsetof(dialog_t, local_uri) == 7 * word);
static_assert(offsetof(dialog_t, remote_contact) == 8 * word);
// The three spare words at 9, 12 and 14 hold the positions of the fields around them; dropping one
// would shift everything after it, down to the Call-ID host.
static_assert(offsetof(dialog_t, spare_1) == 9 * word);
static_assert(offsetof(dialog_t, type) == 10 * word);
static_assert(offsetof(dialog_t, state) == 11 * word);
static_assert(offsetof(dialog_t, spare_2) == 12 * word);
static_assert(offsetof(dialog_t, created) == 13 * word);
static_assert(offsetof(dialog_t, spare_3) == 14 * word);
static_assert(offsetof(dialog_t, initiator) == 15 * word);
static_assert(offsetof(dialog_t, call_id_number) == 16 * word);
static_assert(offsetof(dialog_t, call_id_host) == 17 * word);
// Four bytes more than the buffer in transaction_t. copy_cut takes its length from the array, so
// it would cut at 55 characters here and at 51 there, and long hosts cut by the two sizes must not
// be compared as equal keys.
static_assert(sizeof(dialog_t::call_id_host) == 56);
// 17 words are 68 bytes, and 68 + 56 = 124, so nothing may follow the host buffer.
static_assert(sizeof(dialog_t) == 17 * word + 56, "dialog_t is 124 bytes");

// Negotiation records: a payload entry of ten texts, the per-call context of
// three pointers, and the endpoint record an application fills in.
static_assert(sizeof(payload_t) == 10 * word, "payload_t has ten texts");
// The first and last texts are tied to words 0 and 9 and the total to ten words; the order of the
// eight between them rests on the header alone.
static_assert(offsetof(payload_t, payload) == 0 && offsetof(payload_t, a_fmtp) == 9 * word);
static_assert(sizeof(negotiation_ctx_t) == 3 * word, "negotiation_ctx_t has three fields");
static_assert(offsetof(negotiation_ctx_t, application) == 0);
static_assert(offsetof(negotiation_ctx_t, remote_sdp) == 1 * word);
static_assert(offsetof(negotiation_ctx_t, local_sdp) == 2 * word);

static_assert(sizeof(endpoint_codec_t) == 32, "endpoint_codec_t is 32 bytes");
static_assert(offsetof(endpoint_codec_t, payload) == 0);
static_assert(offsetof(endpoint_codec_t, reserved) == 1 * word);
// Two words and 24 bytes of text make the 32 bytes asserted above, so the text is held inside the
// record and leaves no space behind it.
static_assert(offsetof(endpoint_codec_t, fmtp) == 2 * word && sizeof(endpoint_codec_t::fmtp) == 24);
static_assert(offsetof(endpoint_media_t, addr) == 0 && sizeof(endpoint_media_t::addr) == 20);
static_assert(offsetof(endpoint_media_t, audio_port) == 20);
static_assert(offsetof(endpoint_media_t, video_port) == 24);
static_assert(offsetof(endpoint_media_t, codec_count) == 28);
// 20 bytes of address and three 4-byte fields end at byte 32, so the codecs follow without a gap.
// The total size of the record is not asserted.
static_assert(offsetof(endpoint_media_t, codecs) == 32);

// Calling convention: every export and every callback is __cdecl, the C
// default; on i686 a __stdcall (or -mrtd) declaration is a different type.
template <typename F, typename Cdecl>
constexpr bool is_cdecl = std::is_same_v<F, Cdecl>;
// is_same compares the whole type, so these lines fix the result and parameter types along with
// the calling convention: even int changed to long, equal in size on this target, fails.
static_assert(is_cdecl<cb_send_message_t, int(__cdecl *)(transaction_t *, sip_message_t *, const char *, int, int)>);
static_assert(is_cdecl<cb_kill_transaction_t, void(__cdecl *)(transaction_t *)>);
static_assert(is_cdecl<cb_message_t, void(__cdecl *)(transaction_t *, sip_message_t *)>);
static_assert(is_cdecl<cb_transport_error_t, void(__cdecl *)(transaction_t *, int)>);
// The generic form in which stack.h keeps the slots; it takes no arguments, so a stored callback
// has to be cast back to its own form before the call.
static_assert(is_cdecl<kestrum_callback_t, void(__cdecl *)(void)>);
static_assert(is_cdecl<negotiation_cb_session_fill_t, int(__cdecl *)(negotiation_ctx_t *, sdp_message_t *)>);
static_assert(is_cdecl<negotiation_cb_accept_audio_t,
                       int(__cdecl *)(negotiation_ctx_t *, const char *, const char *, int, const char *, const char *)>);
static_assert(is_cdecl<negotiation_cb_other_port_t, char *(__cdecl *)(negotiation_ctx_t *, int)>);
static_assert(is_cdecl<decltype(&global_init), int(__cdecl *)(void)>);
// The clock callback returns int32_t, not time_t, so a change in the width of time_t cannot alter
// what an application's clock has to return.
static_assert(is_cdecl<decltype(&global_set_clock), void(__cdecl *)(int32_t(__cdecl *)(void))>);
static_assert(is_cdecl<decltype(&stack_init), int(__cdecl *)(sip_stack_t **)>);
static_assert(is_cdecl<decltype(&event_parse), sip_event_t *(__cdecl *)(const char *)>);
static_assert(is_cdecl<decltype(&transaction_execute), int(__cdecl *)(transaction_t *, sip_event_t *)>);
static_assert(is_cdecl<decltype(&stack_set_cb_send_message), void(__cdecl *)(sip_stack_t *, cb_send_message_t)>);
static_assert(is_cdecl<decltype(&client_free), int(__cdecl *)(void *)>);
static_assert(is_cdecl<decltype(&dialog_init_as_uac), int(__cdecl *)(dialog_t **, const sip_message_t *)>);
static_assert(is_cdecl<decltype(&negotiation_answer), int(__cdecl *)(negotiation_ctx_t *)>);

}  // namespace

#endif  // _WIN32 && !_WIN64
