-- DNS服务商账号
create table if not exists `dns_info` (
    `id` int unsigned not null auto_increment comment 'ID',
    `dns_name` varchar(255) not null default 0 comment 'DNS服务商名称',
    `status` int not null default 0 comment '接管状态 0-未接管 1-已接管域名',
    `api_key` text not null comment 'API密钥',
    `domains` text not null comment '接管的域名',
    `ps` text not null comment '备注',
    `create_time` int unsigned not null default 0 comment '添加时间',
    primary key (`id`),
    unique key `idx_dnsNameInfo` (`dns_name`)
) charset=utf8mb4 comment 'DNS账号';
